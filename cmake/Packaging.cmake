# The .deb packages, one per install component (cmake/Install.cmake), built
# in the build folder with `cpack` (see README). Runtime dependencies come
# from dpkg-shlibdeps.
if(NOT CORVANTIS_SANITIZE STREQUAL "")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvantis)
set(CPACK_PACKAGE_VENDOR Vorantix)
set(CPACK_PACKAGE_CONTACT "Vorantix support <support@vorantix.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater lib dev sim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${CORVANTIS_UPDATE_SERVER_HOST}/")

# corvantis_wrap(<out> <text>): text in lines of at most 72 characters, as
# a package's long description wants them.
function(corvantis_wrap out text)
  string(REPLACE " " ";" words "${text}")
  set(lines "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" width)
    if(line AND width GREATER 72)
      string(APPEND lines "${line}\n")
      set(line "${word}")
    elseif(line)
      string(APPEND line " ${word}")
    else()
      set(line "${word}")
    endif()
  endforeach()
  set(${out} "${lines}${line}" PARENT_SCOPE)
endfunction()

corvantis_gzip(packaging/debian/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
# Per package: component, package name, section, summary, long description.
set(corvantis_deb_packages
  "updater|updater|electronics|firmware updater for Corvantis instrument modules|Discovers the Corvantis modules on USB and TCP/IP, downloads firmware builds from the update server into a local store, loads them into the modules and recovers modules through their chip's boot loader. Ships udev rules that let the user at the console reach the modules without root."
  "lib|libcorvantis2|libs|Corvantis device library|Finds, connects to and talks to the modules of the Corvantis family over USB, TCP/IP and serial links: modules, links, entities, discovery."
  "dev|libcorvantis2-dev|libdevel|Corvantis device library (development files)|Headers, CMake package (find_package(Corvantis2)) and pkg-config file (corvantis2) of the Corvantis device library."
  "sim|corvantis-sim|electronics|virtual Corvantis modules and tools for testing|Stand-ins for Corvantis hardware: a virtual module on TCP/IP, serial or an emulated USB bus, a virtual update server, virtual LPC and i.MX boot loaders, fault relays, and birdtool, which builds and inspects BIRD firmware files.")
foreach(entry IN LISTS corvantis_deb_packages)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 component)
  list(GET fields 1 package)
  list(GET fields 2 section)
  list(GET fields 3 summary)
  list(GET fields 4 description)
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${section})
  corvantis_wrap(description "${description}")
  set(CPACK_COMPONENT_${C}_DESCRIPTION "${summary}\n${description}")
  # Debian wants a copyright file and a changelog in every package; they go
  # only into the packages, not into a plain `cmake --install`.
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES packaging/debian/copyright DESTINATION ${doc_dir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${doc_dir}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# Only the library package holds a shared library: its shlibs entry, its
# symbols file (scripts/update-symbols), and the ldconfig trigger in place
# of maintainer scripts that would run ldconfig themselves.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/libcorvantis2/triggers
  ${PROJECT_SOURCE_DIR}/packaging/debian/libcorvantis2/symbols)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libcorvantis2 (= ${PROJECT_VERSION})")
include(CPack)
