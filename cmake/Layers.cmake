# corvantis_layer_library(<name> [DIRS folder...] [FILES file...] [DEPENDS target...])
#
# One static library per layer. A layer takes every .cpp of its DIRS, so that
# adding a file to a folder needs no edit here, and the FILES it names; a file
# that an earlier layer named is left out of a later layer's folders.
# main.cpp belongs to the executable, not a layer.
#
# DEPENDS lists what the layer may use, and every target in it must exist
# already: the order of the calls is the order of the layers, and no layer
# can depend on one defined after it. A folder without sources yet gives an
# interface library, so that its dependencies are declared before its first
# file lands.
#
# Each layer is also recorded, with the layers it may include from, for the
# include check that corvantis_check_layers() adds to the build.
function(corvantis_layer_library name)
  cmake_parse_arguments(L "" "" "DIRS;FILES;DEPENDS" ${ARGN})
  get_property(claimed GLOBAL PROPERTY CORVANTIS_LAYER_FILES)

  set(sources "")
  set(owned ${L_FILES})
  foreach(dir ${L_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
    list(APPEND owned ${dir}/)
    set_property(GLOBAL APPEND PROPERTY CORVANTIS_LAYER_PATHS ${PROJECT_SOURCE_DIR}/${dir})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/app/main\\.cpp$")
  foreach(file ${claimed})
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/${file})
  endforeach()
  foreach(file ${L_FILES})
    list(APPEND sources ${PROJECT_SOURCE_DIR}/${file})
  endforeach()

  get_property(layers GLOBAL PROPERTY CORVANTIS_LAYERS)
  set(allowed "")
  foreach(dep ${L_DEPENDS})
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "Layer ${name} depends on ${dep}, which is not defined before it")
    endif()
    if(dep IN_LIST layers)
      get_property(inherited GLOBAL PROPERTY CORVANTIS_LAYER_${dep}_ALLOWED)
      list(APPEND allowed ${dep} ${inherited})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY CORVANTIS_LAYER_${name}_ALLOWED "${allowed}")
  set_property(GLOBAL APPEND PROPERTY CORVANTIS_LAYER_FILES ${L_FILES})

  # Rule line for the include check: name, the layers it may include from
  # (comma-separated, "-" for none), then what it owns (folders end in "/").
  list(JOIN allowed "," allowed_text)
  if(allowed_text STREQUAL "")
    set(allowed_text "-")
  endif()
  list(JOIN owned " " owned_text)
  set_property(GLOBAL APPEND PROPERTY CORVANTIS_LAYER_RULES "${name} ${allowed_text} ${owned_text}")
  set_property(GLOBAL APPEND PROPERTY CORVANTIS_LAYERS ${name})

  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${L_DEPENDS})
endfunction()

# Makes an include against the layer order fail the build: every layer's
# folders and files are scanned before any layer compiles, and again whenever
# one of them changes. Call once, after the last layer.
function(corvantis_check_layers)
  get_property(rules GLOBAL PROPERTY CORVANTIS_LAYER_RULES)
  get_property(layers GLOBAL PROPERTY CORVANTIS_LAYERS)
  get_property(paths GLOBAL PROPERTY CORVANTIS_LAYER_PATHS)
  get_property(files GLOBAL PROPERTY CORVANTIS_LAYER_FILES)

  set(rules_file ${CMAKE_BINARY_DIR}/layers.rules)
  list(JOIN rules "\n" text)
  file(CONFIGURE OUTPUT ${rules_file} CONTENT "${text}\n" @ONLY)
  set_property(GLOBAL PROPERTY CORVANTIS_LAYER_RULES_FILE ${rules_file})

  set(scanned "")
  foreach(path ${paths})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${path}/*)
    list(APPEND scanned ${found})
  endforeach()
  foreach(file ${files})
    list(APPEND scanned ${PROJECT_SOURCE_DIR}/${file})
  endforeach()

  set(checker ${PROJECT_SOURCE_DIR}/scripts/check-layers)
  set(stamp ${CMAKE_BINARY_DIR}/layers.checked)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${checker} ${rules_file} ${PROJECT_SOURCE_DIR}
                     COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${checker} ${rules_file} ${scanned}
                     COMMENT "Checking that each layer includes only from the layers beneath it"
                     VERBATIM)
  add_custom_target(check_layers ALL DEPENDS ${stamp})
  foreach(layer ${layers})
    add_dependencies(${layer} check_layers)
  endforeach()
endfunction()

# Adds every immediate subfolder of `area` that has its own CMakeLists.txt
# (each stand-in, benchmark or fuzz target keeps its build next to its code).
function(corvantis_add_subdirectories area)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
