# The system laid out as a Linux program (cmake --install, and the Debian
# package CPack builds from the same rules):
#   bin/                     SNDIAG (also as sndiag), sndiag-cli, snreg,
#                            snport-sim, sndiag-demo
#   lib/<triplet>/snservice/ SNPORT.dll, SNIMAGE.dll, the stand-in driver
#                            library; drivers/ the demo's kernel driver files
#   share/snservice/         SNDIAG.HLP, resources/, machine/ (demo scripts)
#   share/doc/snservice/     the documentation, change log and copyright
#   share/man/man1, share/applications, share/icons, share/bash-completion
# The programs find share/snservice from their own directory (diag/resources.cpp)
# and the demo scripts find the library folder from bin/ (sim/machine/common.sh).
# The libraries are private (only the demo's provisioning copies them into a
# machine root), so they sit in a folder of their own below the multiarch
# library folder, where the dynamic linker's cache has no business.
# Two components, two packages: "console" (the console tools, the libraries
# and the demo machine; no Qt) and "dialog" (SNDIAG, which needs Qt and X).
# Included after every folder, so it sees every target.

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(SN_INSTALL_LIB_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/snservice)
else()
  set(SN_INSTALL_LIB_DIR lib/snservice)
endif()
set(SN_INSTALL_DATA_DIR share/snservice)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME console)
set(SN_DIST_DIR ${CMAKE_SOURCE_DIR}/dist)

# What ./run.sh builds: everything installed, nothing of the tests.
add_custom_target(sn_programs)

function(sn_install_targets component destination)
  foreach(target ${ARGN})
    if(TARGET ${target})
      install(TARGETS ${target}
        RUNTIME DESTINATION ${destination} COMPONENT ${component}
        LIBRARY DESTINATION ${destination} COMPONENT ${component})
      add_dependencies(sn_programs ${target})
    endif()
  endforeach()
endfunction()

sn_install_targets(dialog bin SNDIAG)
sn_install_targets(console bin sndiag-cli snreg snport-sim)
sn_install_targets(console ${SN_INSTALL_LIB_DIR} SNPORT SNIMAGE sn-standin)
get_property(SN_KERNEL_DRIVER_TARGETS GLOBAL PROPERTY SN_KERNEL_DRIVER_TARGETS)
sn_install_targets(console ${SN_INSTALL_LIB_DIR}/drivers ${SN_KERNEL_DRIVER_TARGETS})

install(PROGRAMS ${SN_DIST_DIR}/sndiag-demo DESTINATION bin)
install(PROGRAMS
    ${CMAKE_SOURCE_DIR}/sim/machine/demo.sh
    ${CMAKE_SOURCE_DIR}/sim/machine/provision.sh
    ${CMAKE_SOURCE_DIR}/sim/machine/sensors.sh
    ${CMAKE_SOURCE_DIR}/sim/machine/start-sensors.sh
    ${CMAKE_SOURCE_DIR}/sim/machine/stop-sensors.sh
  DESTINATION ${SN_INSTALL_DATA_DIR}/machine)
install(FILES ${CMAKE_SOURCE_DIR}/sim/machine/common.sh DESTINATION ${SN_INSTALL_DATA_DIR}/machine)

if(TARGET sndiag_resources)
  add_dependencies(sn_programs sndiag_resources)
  # The files the build copies into bin/resources and beside the program.
  set(resources ${CMAKE_SOURCE_DIR}/diag/resources)
  file(GLOB resourceFiles CONFIGURE_DEPENDS
    ${resources}/*.dlg ${resources}/*.bmp ${resources}/*.txt)
  install(FILES ${resourceFiles} DESTINATION ${SN_INSTALL_DATA_DIR}/resources COMPONENT dialog)
  if(EXISTS ${resources}/SNDIAG.HLP)
    install(FILES ${resources}/SNDIAG.HLP DESTINATION ${SN_INSTALL_DATA_DIR} COMPONENT dialog)
  endif()
endif()

# The dialog under a lower-case name too, as Linux programs are called.
if(TARGET SNDIAG)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/dist)
  file(CREATE_LINK SNDIAG ${CMAKE_BINARY_DIR}/dist/sndiag SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/dist/sndiag DESTINATION bin COMPONENT dialog)
  install(FILES ${SN_DIST_DIR}/sndiag.desktop DESTINATION share/applications COMPONENT dialog)
  install(FILES ${SN_DIST_DIR}/sndiag.png DESTINATION share/icons/hicolor/32x32/apps COMPONENT dialog)
endif()

install(FILES ${SN_DIST_DIR}/sndiag-cli.bash-completion
  DESTINATION share/bash-completion/completions RENAME sndiag-cli COMPONENT console)

# Manual pages and the package's change log go compressed, as Debian keeps them.
set(SN_COMPRESSED_DOCS)
function(sn_compress source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  set(SN_COMPRESSED_DOCS ${SN_COMPRESSED_DOCS} ${output} PARENT_SCOPE)
endfunction()
file(GLOB SN_MAN_PAGES CONFIGURE_DEPENDS ${SN_DIST_DIR}/man/*.1)
foreach(page ${SN_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  sn_compress(${page} ${CMAKE_BINARY_DIR}/dist/${name}.gz)
  if(name STREQUAL "SNDIAG.1")
    if(TARGET SNDIAG)
      install(FILES ${CMAKE_BINARY_DIR}/dist/${name}.gz DESTINATION share/man/man1 COMPONENT dialog)
    endif()
  else()
    install(FILES ${CMAKE_BINARY_DIR}/dist/${name}.gz DESTINATION share/man/man1 COMPONENT console)
  endif()
endforeach()
if(TARGET SNDIAG)
  file(CREATE_LINK SNDIAG.1.gz ${CMAKE_BINARY_DIR}/dist/sndiag.1.gz SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/dist/sndiag.1.gz DESTINATION share/man/man1 COMPONENT dialog)
endif()
sn_compress(${SN_DIST_DIR}/changelog ${CMAKE_BINARY_DIR}/dist/changelog.gz)
if(TARGET SNDIAG)
  # Every package carries its own copyright and change log.
  install(FILES ${CMAKE_BINARY_DIR}/dist/changelog.gz ${SN_DIST_DIR}/copyright
    DESTINATION share/doc/snservice-dialog COMPONENT dialog)
endif()
add_custom_target(sn_docs ALL DEPENDS ${SN_COMPRESSED_DOCS})
add_dependencies(sn_programs sn_docs)
install(FILES ${CMAKE_BINARY_DIR}/dist/changelog.gz ${SN_DIST_DIR}/copyright
  DESTINATION share/doc/snservice COMPONENT console)
# The documentation the manual pages and the programs' help point to.
file(GLOB SN_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${SN_DOCS} DESTINATION share/doc/snservice COMPONENT console)
if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/docs/json)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/json DESTINATION share/doc/snservice COMPONENT console)
endif()

# The Debian packages: cpack -G DEB in the build directory makes
# snservice (console) and snservice-dialog (dialog, depending on the first).
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL console)
if(TARGET SNDIAG)
  list(APPEND CPACK_COMPONENTS_ALL dialog)
endif()
set(CPACK_PACKAGE_NAME snservice)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Sensor service tool maintainers <snservice@example.org>")
# No package-wide summary: CPack would put it above each component's own
# description, and the first line of that is the component's synopsis.
set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME snservice)
set(CPACK_DEBIAN_DIALOG_PACKAGE_NAME snservice-dialog)
set(CPACK_DEBIAN_CONSOLE_DESCRIPTION
"fingerprint sensor service tool (console) and Super I/O sensor driver
sndiag-cli finds the capacitive fingerprint sensors that the installed
driver packages reach, reports the driver files and their versions, runs a
functional test, calibrates sensors and saves the image as TIFF, from a
terminal. SNPORT.dll drives the Super I/O sensor.
.
A virtual sensor (snport-sim) and a demo machine (sndiag-demo) let the
programs run without hardware. The dialog is in snservice-dialog.")
set(CPACK_DEBIAN_DIALOG_DESCRIPTION
"fingerprint sensor service tool (dialog)
SNDIAG, the service dialog of the sensor service tool: the sensor list,
the Driver Files report, the product identification, the functional test
with its image and status lights, calibration and Save Image.")
# The summary is the synopsis line; CPack indents the lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"SNDIAG finds the capacitive fingerprint sensors that the installed driver
packages reach, reports the driver files and their versions, runs a
functional test, calibrates sensors and saves the image as TIFF; sndiag-cli
does the same from a terminal. SNPORT.dll drives the Super I/O sensor.
.
A virtual sensor (snport-sim) and a demo machine (sndiag-demo) let the
programs run without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The dialog's windows need Qt's platform plugins, which no library links;
# it runs the console package's libraries and demo machine.
set(CPACK_DEBIAN_DIALOG_PACKAGE_DEPENDS "snservice (= ${PROJECT_VERSION}), qt6-qpa-plugins")
set(CPACK_DEBIAN_DIALOG_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Reproducible packages: every file's time is the last commit's (or the
# change log's date outside a checkout), through cpack's SOURCE_DATE_EPOCH.
execute_process(COMMAND git log -1 --format=%ct
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE SN_SOURCE_DATE_EPOCH
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE gitStatus)
if(NOT gitStatus EQUAL 0 OR NOT SN_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  set(SN_SOURCE_DATE_EPOCH 1797400800)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/SnCPackOptions.cmake.in
  ${CMAKE_BINARY_DIR}/SnCPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/SnCPackOptions.cmake)
include(CPack)
