# What `cmake --install` puts where, and the Debian package CPack builds from
# it: the programs, the Config folder, the udev rule that lets the user at the
# seat open the device, the manual pages and, with the window, its desktop
# entry, AppStream metadata and icons.
include(GNUInstallDirs)

set(VARLO_APP_ID "io.github.varlo.Varlo_IAP")
set(VARLO_PACKAGE_NAME "varlo-iap")
# udev reads /usr/lib/udev/rules.d (and /etc/udev/rules.d), so the rule only
# takes effect from a /usr install or a package; relative to the prefix so
# that a staged install keeps it inside its tree.
set(VARLO_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Folder of the udev rule, relative to the install prefix")
set(VARLO_PACKAGE_MAINTAINER "Varlo_IAP maintainers <maintainers@varlo.example>" CACHE STRING
    "Maintainer field of the Debian package")

set(_varlo_linux "${PROJECT_SOURCE_DIR}/packaging/linux")
set(_varlo_docdir "${CMAKE_INSTALL_DATADIR}/doc/${VARLO_PACKAGE_NAME}")

# The Config folder goes where the programs look for it once installed; kept
# relative when it lies under the prefix, so `--prefix` moves it along.
file(RELATIVE_PATH _varlo_data_rel "${CMAKE_INSTALL_PREFIX}" "${VARLO_DATA_DIR}")
if(_varlo_data_rel MATCHES "^\\.\\./" OR IS_ABSOLUTE "${_varlo_data_rel}")
  set(_varlo_data_rel "${VARLO_DATA_DIR}")
endif()
if(WIN32)
  # A Windows program finds its Config folder beside itself: the programs
  # and the folder are installed together, wherever the prefix puts them.
  set(_varlo_data_rel "${CMAKE_INSTALL_BINDIR}")
endif()

# Directories the install creates get 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(VARLO_INSTALLED_FILES "")
macro(varlo_expect path)
  list(APPEND VARLO_INSTALLED_FILES "${path}")
endmacro()

# varlo-iap installs itself with its folder's rules.
foreach(program varlo-iap Varlo_IAP Varlo_IAP_Station varlo-iap-emulator)
  if(TARGET ${program})
    if(NOT program STREQUAL "varlo-iap")
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
    varlo_expect("${CMAKE_INSTALL_BINDIR}/${program}${CMAKE_EXECUTABLE_SUFFIX}")
  endif()
endforeach()

install(DIRECTORY "${PROJECT_SOURCE_DIR}/Config/" DESTINATION "${_varlo_data_rel}/Config")
file(GLOB _varlo_config_files RELATIVE "${PROJECT_SOURCE_DIR}/Config" "${PROJECT_SOURCE_DIR}/Config/*")
foreach(name ${_varlo_config_files})
  varlo_expect("${_varlo_data_rel}/Config/${name}")
endforeach()
# The release keys the product trusts, beside Config: shipped empty (a note
# on what goes in), filled by the line's engineer.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/keys/" DESTINATION "${_varlo_data_rel}/keys")
varlo_expect("${_varlo_data_rel}/keys/README.md")

# The rest belongs to a Linux system: udev, the freedesktop menu and icon
# theme, manual pages and the Debian package.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

install(FILES "${_varlo_linux}/70-varlo-iap.rules" DESTINATION "${VARLO_UDEV_RULES_DIR}")
varlo_expect("${VARLO_UDEV_RULES_DIR}/70-varlo-iap.rules")

# Manual pages and the changelog compressed as Debian wants them: gzip -9n
# leaves out name and time, so the package is reproducible.
find_program(VARLO_GZIP gzip)
function(varlo_install_compressed source destination)
  get_filename_component(name "${source}" NAME)
  if(VARLO_GZIP)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz")
    add_custom_command(OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/packaging"
      COMMAND "${VARLO_GZIP}" -9nc "${source}" > "${output}"
      DEPENDS "${source}" VERBATIM)
    set_property(GLOBAL APPEND PROPERTY VARLO_COMPRESSED_FILES "${output}")
    install(FILES "${output}" DESTINATION "${destination}")
    set(installed "${destination}/${name}.gz")
  else()
    install(FILES "${source}" DESTINATION "${destination}")
    set(installed "${destination}/${name}")
  endif()
  set(VARLO_INSTALLED_FILES ${VARLO_INSTALLED_FILES} "${installed}" PARENT_SCOPE)
endfunction()

foreach(program varlo-iap Varlo_IAP Varlo_IAP_Station varlo-iap-emulator)
  if(TARGET ${program})
    varlo_install_compressed("${_varlo_linux}/${program}.1" "${CMAKE_INSTALL_MANDIR}/man1")
  endif()
endforeach()
varlo_install_compressed("${_varlo_linux}/changelog" "${_varlo_docdir}")
install(FILES "${_varlo_linux}/copyright" DESTINATION "${_varlo_docdir}")
varlo_expect("${_varlo_docdir}/copyright")
get_property(_varlo_compressed GLOBAL PROPERTY VARLO_COMPRESSED_FILES)
if(_varlo_compressed)
  add_custom_target(varlo_compressed_docs ALL DEPENDS ${_varlo_compressed})
endif()

# The desktop entry starts the window in the data folder, where its
# ".//Config//" paths resolve.
set(VARLO_DESKTOP_FILE "${CMAKE_CURRENT_BINARY_DIR}/packaging/${VARLO_APP_ID}.desktop")
set(VARLO_INSTALLED_DATA_DIR "${VARLO_DATA_DIR}")
configure_file("${_varlo_linux}/${VARLO_APP_ID}.desktop.in" "${VARLO_DESKTOP_FILE}" @ONLY)
set(VARLO_METAINFO_FILE "${_varlo_linux}/${VARLO_APP_ID}.metainfo.xml")
set(VARLO_ICON_SIZES 16 32 48 64 128 256)
if(TARGET Varlo_IAP)
  install(FILES "${VARLO_DESKTOP_FILE}" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  varlo_expect("${CMAKE_INSTALL_DATADIR}/applications/${VARLO_APP_ID}.desktop")
  install(FILES "${VARLO_METAINFO_FILE}" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
  varlo_expect("${CMAKE_INSTALL_DATADIR}/metainfo/${VARLO_APP_ID}.metainfo.xml")
  foreach(size ${VARLO_ICON_SIZES})
    set(icon "${size}x${size}/apps/${VARLO_APP_ID}.png")
    install(FILES "${_varlo_linux}/icons/${icon}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
    varlo_expect("${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon}")
  endforeach()
endif()

# --- the Debian package: cpack -G DEB (scripts/package.sh) -------------------
set(CPACK_PACKAGE_NAME "${VARLO_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "The Varlo_IAP developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VARLO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the units of a Varlo device")
set(CPACK_PACKAGE_DESCRIPTION
    "Finds a Varlo device on USB, brings the chosen unit (control panel, master,\n"
    "roll or yaw) into its boot loader, sends a firmware image page by page with\n"
    "repair of lost chunks, checks the written flash and restarts the unit.\n"
    "Ships the window Varlo_IAP, the command-line tool varlo-iap for terminals\n"
    "and production-line scripts, the device emulator varlo-iap-emulator for\n"
    "rehearsals without hardware, and a udev rule that lets the user at the\n"
    "seat open the device.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARLO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A device plugged in before the install becomes usable without a replug.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/linux/postinst")
include(CPack)

# --- the install checked by CTest --------------------------------------------
if(VARLO_BUILD_TESTS)
  find_package(Python3 COMPONENTS Interpreter QUIET)
endif()
if(VARLO_BUILD_TESTS AND Python3_Interpreter_FOUND)
  set(_varlo_check "${PROJECT_SOURCE_DIR}/packaging/check_install.py")
  add_test(NAME packaging.install_tree
    COMMAND "${Python3_EXECUTABLE}" "${_varlo_check}" install
      --build "${PROJECT_BINARY_DIR}"
      --data-dir "${VARLO_DATA_DIR}"
      --desktop "${VARLO_DESKTOP_FILE}"
      --metainfo "${VARLO_METAINFO_FILE}"
      --expect ${VARLO_INSTALLED_FILES})
  set_tests_properties(packaging.install_tree PROPERTIES LABELS packaging SKIP_RETURN_CODE 77)
  add_test(NAME packaging.postinst_reloads_udev
    COMMAND "${Python3_EXECUTABLE}" "${_varlo_check}" postinst --script "${PROJECT_SOURCE_DIR}/packaging/linux/postinst")
  set_tests_properties(packaging.postinst_reloads_udev PROPERTIES LABELS packaging)
  if(TARGET varlo-iap)
    add_test(NAME packaging.man_page_names_every_command
      COMMAND "${Python3_EXECUTABLE}" "${_varlo_check}" man
        --tool "$<TARGET_FILE:varlo-iap>" --page "${_varlo_linux}/varlo-iap.1")
    set_tests_properties(packaging.man_page_names_every_command PROPERTIES LABELS packaging)
  endif()
endif()
