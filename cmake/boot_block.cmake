# The MSP430 boot block: the committed src/devices/blobs/boot_block.bin must be what
# scripts/msp430-asm makes of boot_block.s beside it. The build assembles the listing and
# fails while the two differ; `scripts/msp430-asm --write-committed` rewrites the binary.
# Run as a script (cmake -DASSEMBLED=... -DCOMMITTED=... -DSOURCE=... -P boot_block.cmake), the
# file is that comparison.
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${ASSEMBLED} ${COMMITTED}
                  RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${COMMITTED} is not what ${SOURCE} assembles to; "
                        "rewrite it with scripts/msp430-asm --write-committed and commit both")
  endif()
  return()
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(boot_block_source ${CMAKE_SOURCE_DIR}/src/devices/blobs/boot_block.s)
set(boot_block_committed ${CMAKE_SOURCE_DIR}/src/devices/blobs/boot_block.bin)
set(boot_block_assembled ${CMAKE_BINARY_DIR}/generated/blobs/boot_block.assembled.bin)
add_custom_command(OUTPUT ${boot_block_assembled}.checked
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/msp430-asm ${boot_block_source}
          --range 0xFE00-0xFFFF -o ${boot_block_assembled}
  COMMAND ${CMAKE_COMMAND} -DASSEMBLED=${boot_block_assembled} -DCOMMITTED=${boot_block_committed}
          -DSOURCE=${boot_block_source} -P ${CMAKE_SOURCE_DIR}/cmake/boot_block.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${boot_block_assembled}.checked
  DEPENDS ${boot_block_source} ${boot_block_committed} ${CMAKE_SOURCE_DIR}/scripts/msp430-asm
          ${CMAKE_SOURCE_DIR}/cmake/boot_block.cmake
  COMMENT "Checking the committed boot block against its listing")
add_custom_target(boot_block_check ALL DEPENDS ${boot_block_assembled}.checked)

# The boot block run in mspdebug's simulator, its bytes read back by mspdebug's disassembler.
if(VTREL_TESTS AND NOT VTREL_FUZZ)
  add_test(NAME boot_block_sim
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/blobs/boot_block_sim.py
                   ${CMAKE_SOURCE_DIR}/scripts/msp430-asm ${boot_block_source} ${boot_block_committed}
                   ${CMAKE_SOURCE_DIR}/tests/blobs/all_forms.s)
  set_tests_properties(boot_block_sim PROPERTIES TIMEOUT 120 LABELS blobs)
endif()
