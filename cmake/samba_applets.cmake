# The applets for the ROM monitor (SAM-BA) of the Omnark's chips: the committed images that the
# loader embeds are rebuilt from their sources on every build and must match them byte for
# byte; blob_tests runs them in the Unicorn emulator against a model of the chips' flash
# controller. The comparison is the unbrick routines' (cmake/unbrick_routines.cmake run as a
# script).
set(SAMBA_APPLET_DIR ${CMAKE_SOURCE_DIR}/src/devices/blobs)
# name, linker script, padded size
set(SAMBA_APPLETS
  "samv7_init\;samv7_applet.ld\;256"
  "samv7_flash\;samv7_applet.ld\;1024"
  "sam4_init\;sam4_applet.ld\;256"
  "sam4_flash\;sam4_applet.ld\;1024")
set(SAMBA_APPLET_HEADERS ${SAMBA_APPLET_DIR}/samba_applet.h ${SAMBA_APPLET_DIR}/samba_init.h
                         ${SAMBA_APPLET_DIR}/samba_flash.h)

if(ARM_NONE_EABI_GCC)
  set(samba_checked)
  set(samba_update_commands)
  foreach(applet ${SAMBA_APPLETS})
    list(GET applet 0 name)
    list(GET applet 1 ldscript)
    list(GET applet 2 size)
    set(bin ${SAMBA_APPLET_DIR}/${name}.bin)
    set(built ${CMAKE_BINARY_DIR}/generated/blobs/${name}.bin)
    # The vector table must open the image.
    string(SUBSTRING ${name} 0 5 row)
    if(row STREQUAL "samv7")
      set(entries samba_vectors=0x20401000)
    else()
      set(entries samba_vectors=0x20001000)
    endif()
    set(inputs ${SAMBA_APPLET_DIR}/${name}.c ${SAMBA_APPLET_DIR}/${ldscript})
    set(args ${inputs} ${size})
    add_custom_command(OUTPUT ${built}.checked
      COMMAND ${BUILD_ARM_BLOB} ${args} ${built} ${entries}
      COMMAND ${CMAKE_COMMAND} -DBUILT=${built} -DCOMMITTED=${bin}
              "-DHINT=Regenerate it with: cmake --build ${CMAKE_BINARY_DIR} --target samba_applets_update, then commit it."
              -P ${CMAKE_SOURCE_DIR}/cmake/unbrick_routines.cmake
      COMMAND ${CMAKE_COMMAND} -E touch ${built}.checked
      DEPENDS ${inputs} ${SAMBA_APPLET_HEADERS} ${bin} ${BUILD_ARM_BLOB}
              ${CMAKE_SOURCE_DIR}/cmake/unbrick_routines.cmake
      COMMENT "Checking src/devices/blobs/${name}.bin against its source"
      VERBATIM)
    list(APPEND samba_checked ${built}.checked)
    list(APPEND samba_update_commands COMMAND ${BUILD_ARM_BLOB} ${args} ${bin} ${entries})
  endforeach()
  add_custom_target(samba_applets_check ALL DEPENDS ${samba_checked})
  # Writes the committed images from the sources (not part of ALL).
  add_custom_target(samba_applets_update ${samba_update_commands} VERBATIM)
else()
  message(WARNING "arm-none-eabi-gcc not found (scripts/deps installs it): "
                  "the SAM-BA applets in src/devices/blobs are not checked against their sources")
endif()
