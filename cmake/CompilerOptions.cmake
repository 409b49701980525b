# Warnings, warnings-as-errors and sanitizer switches shared by every target.
add_compile_options(-Wall -Wextra)
if(CORVANTIS_WERROR)
  add_compile_options(-Werror)
endif()

set(CORVANTIS_UPDATE_SERVER_HOST "update.vorantix.example" CACHE STRING
    "Host of the maker's update server (default URLs and usage text)")

# GCC 12 reports maybe-uninitialized false positives inside the standard
# library when sanitizers change inlining; real ones are caught by the plain build.
if(NOT CORVANTIS_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()

if(CORVANTIS_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CORVANTIS_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CORVANTIS_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVANTIS_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Hardening, as Debian builds its packages: the flags dpkg-buildflags gives
# with every hardening feature on (stack protector, fortified calls, format
# checks, read-only relocations bound at start-up), and position-independent
# executables. Only the hardening flags are taken from it: optimisation and
# debug information stay the build type's. Sanitizer and fuzz builds go
# without: they instrument on their own, and _FORTIFY_SOURCE needs the
# optimisation they turn down.
option(CORVANTIS_HARDENING "Build with Debian's hardening flags" ON)
if(CORVANTIS_HARDENING AND CORVANTIS_SANITIZE STREQUAL "" AND NOT CORVANTIS_BUILD_FUZZ)
  set(corvantis_hardening_compile -fstack-protector-strong -Wformat -Werror=format-security
                                  -D_FORTIFY_SOURCE=2)
  set(corvantis_hardening_link -Wl,-z,relro -Wl,-z,now)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    set(corvantis_hardening_compile "")
    set(corvantis_hardening_link "")
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                              ${DPKG_BUILDFLAGS} --get ${kind}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags INCLUDE REGEX
           "^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-D_FORTIFY_SOURCE|-Wformat|-Werror=format-security|-Wl,-z,)")
      if(kind STREQUAL "LDFLAGS")
        list(APPEND corvantis_hardening_link ${flags})
      else()
        list(APPEND corvantis_hardening_compile ${flags})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES corvantis_hardening_compile)
  endif()
  # Without optimisation there is nothing to fortify, and GCC warns so.
  list(TRANSFORM corvantis_hardening_compile REPLACE "^(-D_FORTIFY_SOURCE.*)$"
       "$<$<NOT:$<CONFIG:Debug>>:\\1>")
  add_compile_options(${corvantis_hardening_compile})
  add_link_options(${corvantis_hardening_link})
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  message(STATUS "Hardening: ${corvantis_hardening_compile} ${corvantis_hardening_link}, PIE")
endif()
