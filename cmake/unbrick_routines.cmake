# The Omnark's unbrick routines: the committed image that the loader embeds is rebuilt from its
# source on every build and must match it byte for byte; blob_tests runs the routines in the
# Unicorn emulator against a model of the logger's SPI controller and DataFlash.
#
# Run as a script (cmake -DBUILT=... -DCOMMITTED=... -DHINT=... -P this file) it is the
# comparison.
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILT} ${COMMITTED} RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${COMMITTED} is not what its source builds to (${BUILT}).\n${HINT}")
  endif()
  return()
endif()

set(UNBRICK_DIR ${CMAKE_SOURCE_DIR}/src/devices/blobs)
set(UNBRICK_BIN ${UNBRICK_DIR}/unbrick_routines.bin)
set(UNBRICK_BUILT ${CMAKE_BINARY_DIR}/generated/blobs/unbrick_routines.bin)
set(UNBRICK_INPUTS ${UNBRICK_DIR}/unbrick_routines.S ${UNBRICK_DIR}/unbrick_routines.ld)
set(UNBRICK_ARGS ${UNBRICK_INPUTS} 800)
set(UNBRICK_ENTRIES unbrick_write_page=0x2000108E unbrick_read_page=0x20001148 unbrick_finish=0x200011D4)
set(BUILD_ARM_BLOB ${CMAKE_SOURCE_DIR}/scripts/build-arm-blob)

find_program(ARM_NONE_EABI_GCC arm-none-eabi-gcc)
if(ARM_NONE_EABI_GCC)
  add_custom_command(OUTPUT ${UNBRICK_BUILT}.checked
    COMMAND ${BUILD_ARM_BLOB} ${UNBRICK_ARGS} ${UNBRICK_BUILT} ${UNBRICK_ENTRIES}
    COMMAND ${CMAKE_COMMAND} -DBUILT=${UNBRICK_BUILT} -DCOMMITTED=${UNBRICK_BIN}
            "-DHINT=Regenerate it with: cmake --build ${CMAKE_BINARY_DIR} --target unbrick_routines_update, then commit it."
            -P ${CMAKE_SOURCE_DIR}/cmake/unbrick_routines.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${UNBRICK_BUILT}.checked
    DEPENDS ${UNBRICK_INPUTS} ${UNBRICK_BIN} ${BUILD_ARM_BLOB} ${CMAKE_SOURCE_DIR}/cmake/unbrick_routines.cmake
    COMMENT "Checking src/devices/blobs/unbrick_routines.bin against its source"
    VERBATIM)
  add_custom_target(unbrick_routines_check ALL DEPENDS ${UNBRICK_BUILT}.checked)
  # Writes the committed image from the source (not part of ALL).
  add_custom_target(unbrick_routines_update
    COMMAND ${BUILD_ARM_BLOB} ${UNBRICK_ARGS} ${UNBRICK_BIN} ${UNBRICK_ENTRIES}
    VERBATIM)
else()
  message(WARNING "arm-none-eabi-gcc not found (scripts/deps installs it): "
                  "src/devices/blobs/unbrick_routines.bin is not checked against its source")
endif()

if(VTREL_TESTS AND NOT VTREL_FUZZ)
  find_path(UNICORN_INCLUDE_DIR unicorn/unicorn.h)
  find_library(UNICORN_LIBRARY unicorn)
  if(UNICORN_INCLUDE_DIR AND UNICORN_LIBRARY)
    file(GLOB_RECURSE BLOB_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/blobs/*.cpp)
    add_executable(blob_tests ${BLOB_TEST_SOURCES})
    target_include_directories(blob_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${UNICORN_INCLUDE_DIR})
    target_link_libraries(blob_tests PRIVATE vtrel_devices ${UNICORN_LIBRARY} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(blob_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  else()
    message(WARNING "libunicorn not found (scripts/deps installs it): blob_tests is not built")
  endif()
endif()
