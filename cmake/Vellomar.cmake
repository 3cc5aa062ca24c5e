# Shared helpers for the folder CMakeLists files.

# Environment of every test program that scans: the suite's own SANE configuration (test and pnm
# backends only), and an allocator setting against a hang of the SANE test backend. It cancels
# its reading thread asynchronously; a thread cancelled inside free() leaves the allocator locked
# for good, and the next join of it waits forever. Blocks of 4 KiB and more are then mapped, so
# the page buffers of that thread are freed without taking the lock.
set(VLM_SCANNER_TEST_ENVIRONMENT
  SANE_CONFIG_DIR=${PROJECT_SOURCE_DIR}/tests/data/scanner
  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096)

function(vlm_add_folders)
  foreach(folder IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt")
      add_subdirectory(${folder})
    endif()
  endforeach()
endfunction()

# vlm_test(<name> SOURCES <files...> LIBS <targets...> [ENVIRONMENT <VAR=value...>] [LABELS <labels...>])
# One GoogleTest program; every TEST becomes its own CTest case.
function(vlm_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENVIRONMENT;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} $<TARGET_OBJECTS:vlm_leak_suppressions>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VLM_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    VLM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VLM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The environment goes through a launcher: gtest_discover_tests passes only the first entry
  # of a list-valued ENVIRONMENT property on to the tests.
  if(T_ENVIRONMENT)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${T_ENVIRONMENT}")
  endif()
  # Every case is bounded: one that hangs fails after two minutes instead of stalling the run.
  set(props PROPERTIES TIMEOUT 120)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# vlm_fuzz(<name> SOURCES <files...> LIBS <targets...>)
# With VLM_FUZZ a libFuzzer program; otherwise a replay program that CTest runs over
# fuzz/corpus/<name> and tests/data/crashers/<name>, so every build compiles and exercises it.
function(vlm_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  if(VLM_FUZZ)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    set(inputs)
    foreach(dir "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}" "${PROJECT_SOURCE_DIR}/tests/data/crashers/${name}")
      if(EXISTS "${dir}")
        list(APPEND inputs "${dir}")
      endif()
    endforeach()
    add_test(NAME fuzz_replay.${name} COMMAND fuzz_${name} ${inputs})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# vlm_folder_library(<target> [LIBS <targets...>])
# The library of one folder, made of every .cpp file directly in it, so that files added by
# different people never collide in one list. Headers are included as "<folder>/<file>.h".
function(vlm_folder_library target)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${L_LIBS})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY VLM_LAYER_TARGETS ${target})
  set_property(GLOBAL PROPERTY VLM_LAYER_FOLDER_${target} ${folder})
  set_property(GLOBAL PROPERTY VLM_LAYER_LIBS_${target} ${L_LIBS})
endfunction()

# The project's layers are the folder libraries; a layer may use only the layers it links to,
# directly or through them. Every header is reachable through the one include root, so the
# link graph alone would not catch an include from above: this check reads the includes of
# each layer's files and stops the configuration at the first one that reaches upwards.
function(_vlm_layer_closure target out)
  set(seen ${target})
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    get_property(libs GLOBAL PROPERTY VLM_LAYER_LIBS_${current})
    foreach(lib IN LISTS libs)
      if(NOT lib IN_LIST seen)
        list(APPEND seen ${lib})
        list(APPEND queue ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(vlm_check_layers)
  get_property(targets GLOBAL PROPERTY VLM_LAYER_TARGETS)
  set(folders)
  foreach(target IN LISTS targets)
    get_property(folder GLOBAL PROPERTY VLM_LAYER_FOLDER_${target})
    list(APPEND folders ${folder})
  endforeach()
  foreach(target IN LISTS targets)
    get_property(own GLOBAL PROPERTY VLM_LAYER_FOLDER_${target})
    _vlm_layer_closure(${target} reachable)
    set(allowed)
    foreach(t IN LISTS reachable)
      get_property(f GLOBAL PROPERTY VLM_LAYER_FOLDER_${t})
      if(f)
        list(APPEND allowed ${f})
      endif()
    endforeach()
    file(GLOB files ${PROJECT_SOURCE_DIR}/${own}/*.cpp ${PROJECT_SOURCE_DIR}/${own}/*.h)
    foreach(file IN LISTS files)
      file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
        get_filename_component(header_folder ${header} DIRECTORY)
        # The layer of a header is the deepest layer folder that holds it.
        set(layer "")
        foreach(f IN LISTS folders)
          string(LENGTH "${f}" f_length)
          string(LENGTH "${layer}" layer_length)
          if((header_folder STREQUAL f OR header_folder MATCHES "^${f}/") AND f_length GREATER layer_length)
            set(layer ${f})
          endif()
        endforeach()
        if(layer AND NOT layer IN_LIST allowed)
          file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${file})
          message(FATAL_ERROR "${shown} includes \"${header}\" from ${layer}/, "
            "which ${own}/ (${target}) does not link to: a layer uses only the layers below it")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# vlm_folder_tests(<name> LIBS <targets...> [ENVIRONMENT ...])
# One test program from every *_test.cpp file of the calling tests/ folder.
function(vlm_folder_tests name)
  cmake_parse_arguments(T "" "" "LIBS;ENVIRONMENT;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  if(NOT sources)
    return()
  endif()
  vlm_test(${name} SOURCES ${sources} ${support} LIBS ${T_LIBS}
    ENVIRONMENT ${T_ENVIRONMENT} LABELS ${T_LABELS})
endfunction()
