# What `cmake --install` puts where (GNUInstallDirs), and the component each
# file belongs to; cmake/Packaging.cmake turns the components into .deb
# packages:
#   updater  the program, its udev rules, man page and shell completions
#   lib      the device library (shared, with a SONAME)
#   dev      its public headers, the CMake package and the pkg-config file
#   sim      the stand-ins, for users who run their own CI against virtual modules
# The library goes into the multiarch folder (lib/x86_64-linux-gnu) under any
# prefix, not only /usr, where GNUInstallDirs would pick it on its own:
# Debian's linker configuration covers /usr/local/lib/<triplet> as well, and
# the package and a plain install then agree.
# A tree configured before this rule keeps GNUInstallDirs' plain "lib" in its
# cache: that one value is taken over once.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CORVANTIS_MULTIARCH_LIBDIR)
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)" FORCE)
  endif()
  set(CORVANTIS_MULTIARCH_LIBDIR ON CACHE INTERNAL "")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# udev reads rules below /usr/lib and /usr/local/lib (not a multiarch folder).
set(CORVANTIS_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
    "Where the udev rules go (a relative path is below the install prefix)")
# The updater names the installed rules when a USB device refuses to open;
# it finds them from its own place, so the prefix given at install time counts.
set_property(SOURCE app/UsbAccess.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  CORVANTIS_INSTALL_BINDIR="${CMAKE_INSTALL_BINDIR}" CORVANTIS_UDEV_RULES_DIR="${CORVANTIS_UDEV_RULES_DIR}")

# Nobody installs a sanitizer build, and a shared library does not link
# there (clang leaves the sanitizer runtime to the executable).
if(NOT CORVANTIS_SANITIZE STREQUAL "")
  return()
endif()

# The device library once more, as a shared library made from the objects the
# static one already compiled: no source is compiled twice, and a .cpp that
# lands in Corvantis2/ joins both. The static library stays what the updater,
# the stand-ins and the tests link.
# Only what the public headers declare is exported: they mark their
# declarations with default visibility, the rest is compiled hidden, and a
# version script keeps the standard library's instantiations local.
set_target_properties(corvantis2 PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
add_library(corvantis2_shared SHARED $<TARGET_OBJECTS:corvantis2>)
target_link_libraries(corvantis2_shared PRIVATE $<TARGET_PROPERTY:corvantis2,INTERFACE_LINK_LIBRARIES>)
set(corvantis_version_script ${PROJECT_SOURCE_DIR}/packaging/libcorvantis.map)
target_link_options(corvantis2_shared PRIVATE -Wl,--version-script=${corvantis_version_script})
set_property(TARGET corvantis2_shared APPEND PROPERTY LINK_DEPENDS ${corvantis_version_script})
# libcorvantis.so.2: the "2" of Corvantis2 is the interface generation, and
# Debian names the package of that SONAME libcorvantis2.
set_target_properties(corvantis2_shared PROPERTIES
  OUTPUT_NAME corvantis
  EXPORT_NAME corvantis2
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_link_options(corvantis2_shared PRIVATE -Wl,--no-undefined)
target_include_directories(corvantis2_shared INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/corvantis2>)
target_compile_features(corvantis2_shared INTERFACE cxx_std_20)

# The public headers: what a program that finds, connects and talks to
# modules includes (Module, Link, the entities, errors, link specifiers,
# discovery), and what those include. The engine's internals (registry,
# logger, packet log, COBS, the platform layer) stay private. The tree keeps
# its Corvantis2/ prefix so that the headers' own includes resolve unchanged.
set(CORVANTIS_PUBLIC_HEADERS
  api/Module.h api/Link.h api/LinkStreams.h api/Uei.h
  api/EntityClass.h api/SystemClass.h api/I2CClass.h
  common/aError.h common/aLinkSpec.h common/aDiscovery.h common/aReply.h
  common/aLink.h common/aPacket.h common/aPacketFifo.h common/aStream.h
  common/aProtocol.h common/aDefs.h common/aVersion.h)
foreach(header ${CORVANTIS_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES Corvantis2/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvantis2/Corvantis2/${folder}
          COMPONENT dev)
endforeach()

install(TARGETS corvantis2_shared EXPORT Corvantis2Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
set(cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Corvantis2)
install(EXPORT Corvantis2Targets NAMESPACE Corvantis2:: DESTINATION ${cmake_package_dir}
        COMPONENT dev)
configure_package_config_file(packaging/Corvantis2Config.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/Corvantis2Config.cmake INSTALL_DESTINATION ${cmake_package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/Corvantis2ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/Corvantis2Config.cmake
              ${CMAKE_BINARY_DIR}/packaging/Corvantis2ConfigVersion.cmake
        DESTINATION ${cmake_package_dir} COMPONENT dev)
# pkg-config paths relative to the .pc file's folder, so that a staged or
# relocated install works as well as the real one.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
set(PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
configure_file(packaging/corvantis2.pc.in ${CMAKE_BINARY_DIR}/packaging/corvantis2.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/corvantis2.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# udev rules: the USB identities come from the sources, so that the rules
# cannot drift from what the updater looks for.
function(corvantis_hex_constant out file name)
  file(STRINGS ${PROJECT_SOURCE_DIR}/${file} line REGEX "${name} = 0x[0-9A-Fa-f]+")
  string(REGEX REPLACE ".*${name} = 0x([0-9A-Fa-f]+).*" "\\1" value "${line}")
  if(NOT value MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${name} not found in ${file}")
  endif()
  string(TOLOWER ${value} value)
  set(${out} ${value} PARENT_SCOPE)
endfunction()
corvantis_hex_constant(CORVANTIS_USB_VENDOR Corvantis2/unix/cvusb.h CORVANTIS_VENDOR_ID)
corvantis_hex_constant(IMX_ROM_VENDOR app/ImxRecovery.h IMX_ROM_USB_VENDOR)
corvantis_hex_constant(IMX_ROM_PRODUCT app/ImxRecovery.h IMX_ROM_USB_PRODUCT)
# The modules show their model number as their USB product id: the rules
# tag those of the model table and nothing else on the shared vendor id.
file(STRINGS ${PROJECT_SOURCE_DIR}/Corvantis2/common/aDefs.cpp model_rows REGEX "^ *{[0-9]+, \"")
set(CORVANTIS_USB_PRODUCTS "")
foreach(row ${model_rows})
  string(REGEX REPLACE "^ *{([0-9]+),.*" "\\1" model "${row}")
  math(EXPR product "${model}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" product ${product})
  string(TOLOWER ${product} product)
  string(LENGTH ${product} digits)
  while(digits LESS 4)
    string(PREPEND product 0)
    math(EXPR digits "${digits} + 1")
  endwhile()
  list(APPEND CORVANTIS_USB_PRODUCTS ${product})
endforeach()
if(NOT CORVANTIS_USB_PRODUCTS)
  message(FATAL_ERROR "no model numbers found in Corvantis2/common/aDefs.cpp")
endif()
list(JOIN CORVANTIS_USB_PRODUCTS "|" CORVANTIS_USB_PRODUCTS)
configure_file(packaging/60-corvantis.rules.in ${CMAKE_BINARY_DIR}/packaging/60-corvantis.rules @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/60-corvantis.rules
        DESTINATION ${CORVANTIS_UDEV_RULES_DIR} COMPONENT updater)

# corvantis_gzip(<source> <output>): compressed at configure time, again
# whenever the source changes, without a name or time stamp in the header
# so that packages come out the same every time.
function(corvantis_gzip source output)
  get_filename_component(folder ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${source} OUTPUT_FILE ${output}
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/${source})
endfunction()

# Man pages by component: one for every installed program.
set(CORVANTIS_MAN_PAGES updater:updater updater:linkshare
  sim:birdtool sim:vmodule sim:vserver sim:vusb-run sim:vlpc sim:vimx sim:tcprelay sim:ptyrelay)
foreach(page ${CORVANTIS_MAN_PAGES})
  string(REPLACE ":" ";" page ${page})
  list(GET page 0 component)
  list(GET page 1 name)
  corvantis_gzip(packaging/man/${name}.1 ${CMAKE_BINARY_DIR}/packaging/man/${name}.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/man/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${component})
endforeach()
install(FILES packaging/bash-completion/updater
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT updater)
# linkshare as a service, one instance per module serial number.
set(CORVANTIS_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd units go (a relative path is below the install prefix)")
configure_file(packaging/systemd/linkshare@.service.in ${CMAKE_BINARY_DIR}/packaging/linkshare@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/linkshare@.service
        DESTINATION ${CORVANTIS_SYSTEMD_UNIT_DIR} COMPONENT updater)
install(FILES packaging/zsh-completion/_updater
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT updater)

# Programs by component. A program this configuration does not build (no
# stand-ins, no umockdev) is left out. linkshare, the link-sharing server,
# gets its line here once it is built.
set(CORVANTIS_INSTALLED_PROGRAMS
  updater:updater updater:linkshare
  sim:birdtool sim:vmodule sim:vserver sim:vusb-run sim:vlpc sim:vimx sim:tcprelay sim:ptyrelay)
foreach(entry ${CORVANTIS_INSTALLED_PROGRAMS})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 program)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  endif()
endforeach()
