# Settings of the project's own targets.

# Our code: the repository root as include path, warnings on and fatal.
function(yv_own_target target)
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# One part of the enclave: a static library of one source folder (or of a
# concern inside one), joined into yv_enclave.
function(yv_enclave_part name)
  add_library(${name} STATIC ${ARGN})
  yv_own_target(${name})
  target_link_libraries(${name} PUBLIC yv_platform)
  target_link_libraries(yv_enclave INTERFACE ${name})
endfunction()

# Compiles a text file into the target as a byte array `symbol` with its size
# `symbol_size` (a NUL follows the bytes). Editing the file reconfigures.
function(yv_embed_file target symbol file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp")
  file(WRITE "${source}.new"
       "#include <cstddef>\n"
       "extern const unsigned char ${symbol}[];\n"
       "extern const size_t ${symbol}_size;\n"
       "const unsigned char ${symbol}[] = {${bytes}0};\n"
       "const size_t ${symbol}_size = sizeof ${symbol} - 1;\n")
  configure_file("${source}.new" "${source}" COPYONLY)
  target_sources(${target} PRIVATE "${source}")
endfunction()

# One GoogleTest program, its tests discovered into CTest under an area
# label. THREADS marks a program whose tests run several threads: the test
# command builds and runs it once more under ThreadSanitizer. UNOPTIMISED
# marks one whose tests look for what the code leaves behind in memory,
# which an unoptimised build leaves most of (every temporary in a frame of
# its own): the test command builds and runs it once more without
# optimisation.
function(yv_test name label)
  cmake_parse_arguments(ARG "THREADS;UNOPTIMISED" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  yv_own_target(${name})
  # A test body is a long chain of assertion macros: optimising it and
  # tracking every variable for the debugger cost most of the build's time
  # (several times more under the sanitizers, where it is not optimised at
  # all), while the code under test keeps the build's own flags. Line tables
  # are kept for stack traces.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    if(YV_SANITIZE STREQUAL "address" OR YV_SANITIZE STREQUAL "ON")
      target_compile_options(${name} PRIVATE -O0 -g1)
    else()
      target_compile_options(${name} PRIVATE -O1 -g1)
    endif()
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60)
  if(ARG_THREADS)
    set_property(GLOBAL APPEND PROPERTY YV_THREAD_TESTS ${name})
  endif()
  if(ARG_UNOPTIMISED)
    set_property(GLOBAL APPEND PROPERTY YV_UNOPTIMISED_TESTS ${name})
    # Its tests also carry the label the unoptimised build's phase picks.
    # Discovered tests take a single label (a list is split on its way), so
    # the second is set once they are discovered: CTest reads this file
    # after the one that lists them.
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
         "if(${name}_TESTS)\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${label};unoptimised\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()

# Paths handed to a program's code as string constants: NAME PATH pairs, each
# NAME a macro that holds PATH as a raw string literal, so that it reads as
# written whatever quotes the checkout's path holds.
function(yv_path_definitions target)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    target_compile_definitions(${target} PRIVATE "${name}=R\"yv_path(${path})yv_path\"")
  endwhile()
endfunction()

# Every target of `type` (EXECUTABLE, STATIC_LIBRARY ...) defined in `dir` or
# below it, leaving out the folders listed in `${skip_var}` and theirs.
function(yv_targets_below dir type skip_var out_var)
  set(found "")
  if(NOT dir IN_LIST ${skip_var})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(target_type ${target} TYPE)
      if(target_type STREQUAL type)
        list(APPEND found ${target})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(subdir ${subdirs})
      yv_targets_below("${subdir}" ${type} ${skip_var} below)
      list(APPEND found ${below})
    endforeach()
  endif()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()
