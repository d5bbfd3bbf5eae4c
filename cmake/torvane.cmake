# Module boundaries. Sources include headers by their path from the repository root
# ("quenlet/src/wireguard/overlay.h"), but no library target sees the whole root: it sees its
# own module (the first folder of its path) through build/modview/<module>/, and of every
# library it links only the headers that library declares public with torvane_public_headers.
# Including another module's internal header is a compile error. Tests, test support and
# benchmarks see the whole root (they are white-box).

# Gives `target` (PRIVATE, or `scope`) the view of its own module folder. The app's libraries
# are modules of their own below app/ (`module` "app/chat": it sees app/chat only).
function(torvane_module_includes target module)
  cmake_parse_arguments(A "" "SCOPE" "" ${ARGN})
  if(NOT A_SCOPE)
    set(A_SCOPE PRIVATE)
  endif()
  string(REPLACE "/" "_" view ${module})
  set(root ${CMAKE_BINARY_DIR}/modview/${view})
  if(NOT IS_SYMLINK ${root}/${module})
    get_filename_component(parent ${root}/${module} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${module} ${root}/${module} SYMBOLIC)
  endif()
  target_include_directories(${target} ${A_SCOPE} ${root} ${CMAKE_BINARY_DIR}/generated)
endfunction()

# torvane_public_headers(<target> <header>... | GLOB <folder>)
# GLOB: every header under <folder> (a path from the repository root), tests and qml folders
# left out.
# The headers (paths from the repository root) that the target's dependents may include, with
# every header of the same module that they include in turn. Dependents see them through
# build/modview/<target>.public/.
function(torvane_public_headers target)
  set(todo ${ARGN})
  list(LENGTH todo n)
  if(n EQUAL 2 AND "${ARGV1}" STREQUAL "GLOB")
    file(GLOB_RECURSE todo RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${ARGV2}/*.h)
    list(FILTER todo EXCLUDE REGEX "/(tests|qml|fuzz)/")
  endif()
  set(done)
  while(todo)
    list(POP_FRONT todo h)
    if(h IN_LIST done)
      continue()
    endif()
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${h})
      message(FATAL_ERROR "${target}: public header ${h} does not exist")
    endif()
    list(APPEND done ${h})
    string(REGEX MATCH "^[^/]+" module ${h})
    get_filename_component(dir ${h} DIRECTORY)
    file(STRINGS ${CMAKE_SOURCE_DIR}/${h} lines REGEX "^#include \"")
    foreach(l ${lines})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" inc "${l}")
      if(inc MATCHES "^${module}/")
        list(APPEND todo ${inc})
      elseif(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${inc})
        list(APPEND todo ${dir}/${inc})
      endif()
    endforeach()
  endwhile()
  set(root ${CMAKE_BINARY_DIR}/modview/${target}.public)
  file(REMOVE_RECURSE ${root})
  set(files)
  foreach(h ${done})
    get_filename_component(dir ${h} DIRECTORY)
    file(MAKE_DIRECTORY ${root}/${dir})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${h} ${root}/${h} SYMBOLIC)
    list(APPEND files ${CMAKE_SOURCE_DIR}/${h})
  endforeach()
  # A public header that starts including another one of its module widens the set.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
  target_include_directories(${target} INTERFACE ${root})
endfunction()

# Precompiled headers: the standard and outside headers most sources of a module include are
# parsed once per library when TORVANE_PCH is on, and once per test folder for all its test
# programs and their support library (GoogleTest on top) when TORVANE_TEST_PCH is on. Everything
# a source needs it still includes itself.
set(TORVANE_PCH_HEADERS
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <thread> <utility> <vector>)
set(TORVANE_PCH_HEADERS_app <QDir> <QFile> <QObject> <QString> <QStringList> <QCoroTask> <nlohmann/json.hpp>)
set(TORVANE_PCH_HEADERS_talk <boost/asio/awaitable.hpp> <boost/asio/ip/tcp.hpp> <boost/beast/http/fields.hpp>)
set(TORVANE_PCH_HEADERS_tests <gtest/gtest.h> <filesystem> <fstream> <sstream>)
set(TORVANE_PCH_HEADERS_app_tests <QTemporaryDir>)
set(TORVANE_PCH_HEADERS_service_tests <nlohmann/json.hpp>)
set(TORVANE_PCH_HEADERS_talk_tests)

# torvane_precompile(<target> <module> [tests])
# Precompiles the headers of <module> (with those of its tests when `tests` is given) for <target>.
function(torvane_precompile target module)
  set(hs ${TORVANE_PCH_HEADERS} ${TORVANE_PCH_HEADERS_${module}})
  if(ARGC GREATER 2 AND ARGV2)
    if(NOT TORVANE_TEST_PCH)
      return()
    endif()
    list(APPEND hs ${TORVANE_PCH_HEADERS_tests} ${TORVANE_PCH_HEADERS_${module}_tests})
  elseif(NOT TORVANE_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${hs})
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${_torvane_pch_ccache}")
  endif()
endfunction()

# Test code (the test programs and their support, not the code they test, which keeps the
# libraries' optimisation) is not optimised and carries line tables only, enough for backtraces
# and sanitizer reports: optimising it took a fifth of the compile of a coroutine-heavy test file
# and the tests spend their time in the libraries and in waits. It is built position independent
# like the libraries so that one precompiled header serves the programs and the support library
# of a folder.
set(TORVANE_TEST_COMPILE_OPTIONS -O0 -g1 -fPIC)

# The sources of the app's libraries and of the network core, the service and the talk host are
# compiled several to a unit (cmake/units.py picks which may share one): the Qt, QCoro, JSON,
# Asio and Beast headers they have in common are parsed, and their templates and inline code made
# and optimised, once per unit instead of once per file, which takes about half off those
# libraries' compile. 1: each file alone (quicker rebuilds of one edited file).
set(TORVANE_UNITY 8 CACHE STRING "Library sources compiled together as one unit (1: each alone)")

# torvane_unity(<target>)
# Compiles the .cpp sources of <target> (a library of this folder) TORVANE_UNITY at a time.
function(torvane_unity target)
  get_target_property(srcs ${target} SOURCES)
  list(TRANSFORM srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/$]")
  set(cpp ${srcs})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  set(compiled ${srcs})
  list(FILTER compiled EXCLUDE REGEX "\\.cpp$")
  list(LENGTH cpp n)
  if(n LESS 2)
    return()
  endif()
  _torvane_units(units ${CMAKE_CURRENT_BINARY_DIR}/${target}_units ${TORVANE_UNITY} "library sources" LIB ${cpp})
  # moc finds a source's header beside it: the headers of the files compiled through a unit are
  # listed themselves.
  foreach(f ${cpp})
    if(NOT f IN_LIST units)
      string(REGEX REPLACE "\\.cpp$" "" b ${f})
      foreach(h ${b}.h ${b}_p.h)
        if(EXISTS ${h} AND NOT h IN_LIST compiled)
          list(APPEND compiled ${h})
        endif()
      endforeach()
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${compiled} ${units})
  # A type of a file's anonymous namespace used by its own code is fine in a unit (GCC warns when
  # the file is not the main one).
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# torvane_library(<name> DIRS <dir>... [EXCLUDE <file>...] [DEPS <target>...] [UNITY])
# A static library of every .cpp under the given folders (recursive), tests folders excluded.
# It sees its own module and the public headers of its DEPS (see above). UNITY: its sources are
# compiled TORVANE_UNITY at a time (torvane_unity).
function(torvane_library name)
  cmake_parse_arguments(A "UNITY" "" "DIRS;EXCLUDE;DEPS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  foreach(x ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${x})
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// empty\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  if(A_UNITY)
    torvane_unity(${name})
  endif()
  list(GET A_DIRS 0 d0)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${d0})
  string(REGEX MATCH "^[^/]+" module ${rel})
  if(module STREQUAL "app")
    string(REGEX MATCH "^app/[^/]+" module ${rel})
  endif()
  torvane_module_includes(${name} ${module})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  list(LENGTH srcs n)
  if(n GREATER 2)
    torvane_precompile(${name} ${module})
  endif()
endfunction()

# The include view and flags of test code (white-box: the whole root).
function(_torvane_test_target target scope)
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE ${TORVANE_TEST_COMPILE_OPTIONS})
  # Whether the fuzz targets are built (the tests that run them skip without).
  target_compile_definitions(${target} PRIVATE TORVANE_FUZZERS=${TORVANE_FUZZERS})
endfunction()

# A test file that sets its process up before main (a namespace-scope initialiser that runs
# code: environment, namespaces, an application object made first) or makes a Qt application
# object of its own keeps a program of its own; the others of its folder share one.
set(_torvane_own_process_regex
    "^[^ /#].*= \\[[^]]*\\] *\\{|^\\[\\[maybe_unused\\]\\]|Q[A-Za-z]*Application [a-z_]+\\(|new Q[A-Za-z]*Application\\(|offscreenApp<")

# torvane_tests(<dir> DEPS <target>...)
# The <dir>/*_test.cpp files, registered with CTest by gtest discovery (one CTest test per case,
# each run in a process of its own). The files of a folder are linked into one program,
# <folder>_tests (<folder> from the folder's path, "app/chat/tests" -> app_chat_tests), so a folder
# links once. Each file keeps a target named after it that builds its program (add_dependencies on
# it: what its tests need at run time); its object library <file>_objects takes what is the file's
# own (definitions, libraries). The tests of a file whose name ends in _root_test.cpp get the
# label "root" (needs root and netns), of _long_test.cpp the label "long", the others "unit": the
# program's tests are discovered once per label, filtered by the names the files declare.
# Every test links torvane_testing (common/testing: temporary folders, children, namespaces).
# Test files of a folder are compiled TORVANE_TEST_UNITY at a time, each unit a
# generated file that includes them by their path from the repository root (so the unit hashes the
# same in every checkout): headers, template instances and inline code are made once per unit, not
# once per file, which takes about half off the test code's compile. Names a file keeps to itself
# (its anonymous namespace) must therefore differ between the files of a folder.
set(TORVANE_TEST_UNITY 8 CACHE STRING "Test files compiled together as one unit (1: each alone)")

find_program(TORVANE_PYTHON python3)

# _torvane_units(<var> <folder> <size> <what> [LIB | SPACES] <file>...)
# cmake/units.py picks which files can share a unit (no file-scope name of one could mean
# something else in another; LIB: the stricter rules of library sources; SPACES: using-directives
# of a file reach only files that have them too); each unit is a generated file in <folder> that
# includes its files by their path from the repository root (the target sees them there), so it
# hashes the same in every checkout. Without python3 each file is a unit. LIB leaves a file that
# is a unit alone as it is. <var> gets what to compile.
function(_torvane_units var folder size what)
  set(files ${ARGN})
  set(mode)
  set(spaces)
  if(files AND "${ARGV4}" STREQUAL "LIB")
    list(POP_FRONT files)
    set(mode --lib)
  elseif(files AND "${ARGV4}" STREQUAL "SPACES")
    list(POP_FRONT files)
    set(spaces --spaces)
  endif()
  set(lines)
  if(TORVANE_PYTHON AND size GREATER 1)
    execute_process(COMMAND ${TORVANE_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/units.py ${mode} ${spaces} ${size} ${files}
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cmake/units.py failed for ${folder}")
    endif()
    string(REPLACE ";" "," out "${out}")
    string(REPLACE "\n" ";" lines "${out}")
  else()
    set(lines ${files})
  endif()
  set(units)
  set(k 0)
  foreach(line ${lines})
    if(line STREQUAL "")
      continue()
    endif()
    string(REPLACE "," ";" members "${line}")
    list(LENGTH members n)
    if(mode AND n EQUAL 1)
      list(APPEND units ${members})
      continue()
    endif()
    set(text "// Generated: ${what} compiled as one unit.\n")
    foreach(f ${members})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    set(unit ${folder}/unit_${k}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    list(APPEND units ${unit})
    math(EXPR k "${k} + 1")
  endforeach()
  # Units are picked at configure time: an edit that makes two files of a unit clash is mended by
  # running cmake again (or by a name of its own).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/units.py)
  set(${var} ${units} PARENT_SCOPE)
endfunction()

# torvane_moc_units(<target> <file>...)
# Test files of <target> that declare meta-objects of their own, compiled TORVANE_TEST_UNITY at a
# time like the others: moc runs over each file into a folder the target includes, where the
# file's `#include "<name>.moc"` finds it. Their headers and Qt's are then parsed once per unit.
function(torvane_moc_units target)
  set(files ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_units)
  _torvane_units(units ${dir} ${TORVANE_TEST_UNITY} "test files" SPACES ${files})
  set(mocs)
  foreach(f ${files})
    get_filename_component(n ${f} NAME_WE)
    qt6_generate_moc(${f} ${dir}/moc/${n}.moc TARGET ${target})
    list(APPEND mocs ${dir}/moc/${n}.moc)
  endforeach()
  set_source_files_properties(${files} ${mocs} PROPERTIES HEADER_FILE_ONLY ON SKIP_AUTOMOC ON)
  set_source_files_properties(${units} PROPERTIES SKIP_AUTOMOC ON)
  target_sources(${target} PRIVATE ${units} ${files} ${mocs})
  target_include_directories(${target} PRIVATE ${dir}/moc)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# _torvane_test_units(<objects> <program> <support> <libs> <pch> <file>...)
function(_torvane_test_units group program support libs pch)
  set(files ${ARGN})
  _torvane_units(units ${CMAKE_CURRENT_BINARY_DIR}/${group}_units ${TORVANE_TEST_UNITY} "test files" ${files})
  # The files stay sources of the target (editors, dependency scans) but are compiled through
  # their units.
  set_source_files_properties(${files} PROPERTIES HEADER_FILE_ONLY ON)
  add_library(${group}_objects OBJECT ${units} ${files})
  set_target_properties(${group}_objects PROPERTIES AUTOMOC OFF)
  # A fixture in a file's anonymous namespace is fine in a unit (GCC warns when it is not the main
  # file).
  target_compile_options(${group}_objects PRIVATE -Wno-subobject-linkage)
  target_link_libraries(${group}_objects PRIVATE ${support} ${libs})
  _torvane_test_target(${group}_objects PRIVATE)
  _torvane_test_pch(${group}_objects "${pch}")
  target_link_libraries(${program} PRIVATE ${group}_objects)
endfunction()

function(torvane_tests dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  get_filename_component(mod ${dir} DIRECTORY)
  get_filename_component(mod ${mod} NAME)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REGEX MATCH "^[^/]+" module ${rel})
  string(REGEX REPLACE "/?tests$" "" base ${rel})
  string(REPLACE "/" "_" base ${base})
  set(libs ${A_DEPS} torvane_testing GTest::gtest GTest::gmock)
  # The folder's precompiled header, built once and reused by its support library and tests. The
  # app's folders go without: their test files cost what their own code costs, and loading the
  # precompiled Qt, QCoro and JSON headers (180 MB) took more than parsing them saved.
  set(pch)
  if(TORVANE_TEST_PCH AND NOT module STREQUAL "app")
    set(pch ${base}_test_pch)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${pch}.cpp)
    file(WRITE ${stub} "// precompiled header only\n")
    add_library(${pch} OBJECT ${stub})
    _torvane_test_target(${pch} PRIVATE)
    target_link_libraries(${pch} PRIVATE ${libs})
    torvane_precompile(${pch} ${module} tests)
  endif()
  # The support files are built once per module and linked into each of its tests.
  set(support)
  if(helpers)
    set(support ${mod}_test_support)
    add_library(${support} STATIC ${helpers})
    _torvane_test_target(${support} PUBLIC)
    target_link_libraries(${support} PUBLIC ${libs})
    _torvane_test_pch(${support} "${pch}")
  endif()
  set(programs)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(label unit)
    if(n MATCHES "_root_test$")
      set(label root)
    elseif(n MATCHES "_long_test$")
      set(label long)
    endif()
    file(STRINGS ${t} own REGEX "${_torvane_own_process_regex}")
    # moc runs only over files that declare meta-objects.
    file(STRINGS ${t} moc REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|\\.moc\"")
    if(own)
      add_executable(${n} ${t})
      if(NOT moc)
        set_target_properties(${n} PROPERTIES AUTOMOC OFF)
      endif()
      target_link_libraries(${n} PRIVATE ${support} ${libs} GTest::gtest_main)
      _torvane_test_target(${n} PRIVATE)
      _torvane_test_pch(${n} "${pch}")
      _torvane_test_program(${n} ${label})
      continue()
    endif()
    set(program ${base}_tests)
    if(NOT TARGET ${program})
      add_executable(${program})
      # Its sources are the files' objects: nothing of its own to scan.
      set_target_properties(${program} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
      target_link_libraries(${program} PRIVATE ${support} ${libs} GTest::gtest_main)
      list(APPEND programs ${program})
      set(units_of_${program})
      set(labels_of_${program})
    endif()
    list(APPEND labels_of_${program} ${label})
    if(NOT label STREQUAL "unit")
      _torvane_test_names(names ${t})
      list(APPEND names_${label}_of_${program} ${names})
    endif()
    # Building the file's target builds the program its tests run in.
    add_custom_target(${n})
    add_dependencies(${n} ${program})
    # A file with meta-objects of its own is compiled alone (moc runs over it).
    if(moc OR TORVANE_TEST_UNITY LESS 2)
      add_library(${n}_objects OBJECT ${t})
      if(NOT moc)
        set_target_properties(${n}_objects PROPERTIES AUTOMOC OFF)
      endif()
      target_link_libraries(${n}_objects PRIVATE ${support} ${libs})
      _torvane_test_target(${n}_objects PRIVATE)
      _torvane_test_pch(${n}_objects "${pch}")
      target_link_libraries(${program} PRIVATE ${n}_objects)
      continue()
    endif()
    # The others are compiled TORVANE_TEST_UNITY files to a unit.
    list(APPEND units_of_${program} ${program})
    list(APPEND files_of_${program} ${t})
  endforeach()
  foreach(p ${programs})
    list(REMOVE_DUPLICATES units_of_${p})
    foreach(group ${units_of_${p}})
      _torvane_test_units(${group} ${p} "${support}" "${libs}" "${pch}" ${files_of_${group}})
    endforeach()
  endforeach()
  foreach(p ${programs})
    list(REMOVE_DUPLICATES labels_of_${p})
    if(labels_of_${p} STREQUAL "unit")
      _torvane_test_program(${p} unit)
      continue()
    endif()
    set(others)
    foreach(label root long)
      if(label IN_LIST labels_of_${p})
        string(REPLACE ";" ":" filter "${names_${label}_of_${p}}")
        _torvane_test_program(${p} ${label} TEST_FILTER ${filter})
        list(APPEND others ${names_${label}_of_${p}})
      endif()
    endforeach()
    if("unit" IN_LIST labels_of_${p})
      string(REPLACE ";" ":" filter "${others}")
      _torvane_test_program(${p} unit TEST_FILTER -${filter})
    endif()
  endforeach()
endfunction()

# _torvane_test_names(<var> <file>)
# The gtest filter patterns of the tests <file> declares: "Suite.Name" for TEST and TEST_F, the
# instances of a TEST_P (with or without a prefix) and of a typed test.
function(_torvane_test_names var file)
  # A name added or renamed in the file moves between labels: configure again when it changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} text)
  set(ws "[ \t\r\n]*")
  string(REGEX MATCHALL "\n[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(${ws}[A-Za-z0-9_]+${ws},${ws}[A-Za-z0-9_]+"
         found "\n${text}")
  set(names)
  foreach(m ${found})
    string(REGEX REPLACE "[ \t\r\n]" "" m "${m}")
    string(REGEX MATCH "^([A-Z_]+)\\(([A-Za-z0-9_]+),([A-Za-z0-9_]+)$" m "${m}")
    set(suite ${CMAKE_MATCH_2})
    set(name ${CMAKE_MATCH_3})
    if(CMAKE_MATCH_1 STREQUAL "TEST_P")
      list(APPEND names "*/${suite}.${name}/*" "${suite}.${name}/*")
    elseif(CMAKE_MATCH_1 MATCHES "^TYPED_TEST")
      list(APPEND names "*/${suite}/*.${name}" "${suite}/*.${name}")
    else()
      list(APPEND names "${suite}.${name}")
    endif()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "${file}: no tests found")
  endif()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# Test code shares its folder's precompiled header and takes ccache's relaxations for it. GCC 12
# reports false -Warray-bounds and -Wstringop-* positives inside libstdc++ when its headers come
# precompiled.
function(_torvane_test_pch target pch)
  if(NOT pch)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
  target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${_torvane_pch_ccache}")
  endif()
endfunction()

# _torvane_test_program(<target> <label> [TEST_FILTER <filter>])
function(_torvane_test_program target label)
  # Names without the printed parameter values, which may be raw bytes: a parameterised suite
  # names its cases with a name generator.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES PROPERTIES LABELS "${label}" TIMEOUT 600 ${ARGN})
endfunction()

# libFuzzer targets, built with clang beside the main (gcc) build into ${CMAKE_BINARY_DIR}/fuzz/<name>,
# under ASan and UBSan. Each source is compiled once and shared by every fuzzer that uses it.
# The sanitizer trees leave them out (TORVANE_BUILD_FUZZ=OFF): they are the same programs there.
# Line tables are all the sanitizer reports need. The objects go through ccache like the others.
option(TORVANE_BUILD_FUZZ "Build the libFuzzer targets" ON)
find_program(TORVANE_CLANGXX NAMES clang++ clang++-14)
set(TORVANE_FUZZERS 0)
if(NOT TORVANE_CLANGXX)
  message(STATUS "clang++ not found: fuzz targets are not built")
elseif(TORVANE_BUILD_FUZZ)
  set(TORVANE_FUZZERS 1)
endif()
set(TORVANE_FUZZ_OUT ${CMAKE_BINARY_DIR}/fuzz)
set(_torvane_fuzz_flags -std=c++20 -gline-tables-only -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
                        -fno-sanitize-recover=undefined -I${CMAKE_SOURCE_DIR})

set(_torvane_fuzz_launcher)
if(CCACHE_PROGRAM)
  set(_torvane_fuzz_launcher ${CCACHE_PROGRAM})
endif()

function(_torvane_fuzz_object src out flags)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
  string(REPLACE "/" "_" flat ${rel})
  set(obj ${TORVANE_FUZZ_OUT}/obj/${flat}.o)
  get_property(done GLOBAL PROPERTY _torvane_fuzz_obj_${flat})
  if(NOT done)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${_torvane_fuzz_launcher} ${TORVANE_CLANGXX} ${_torvane_fuzz_flags} ${flags} -fsanitize=fuzzer-no-link -MD -MF ${obj}.d
              -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "fuzz: compiling ${rel}" VERBATIM)
    set_property(GLOBAL PROPERTY _torvane_fuzz_obj_${flat} 1)
  endif()
  set(${out} ${obj} PARENT_SCOPE)
endfunction()

# torvane_fuzzers(<group> [TESTED] NAMES <name>... SOURCES <path relative to the repository>...
#                 [LIBS <-lname or file>...] [FLAGS <compile flag>...])
# One fuzzer per name, from <dir of this CMakeLists>/<name>.cpp and the shared SOURCES; the target
# <group> builds them all (nothing when clang++ is missing). The default build builds them only
# when a test runs them (TESTED); the others are built by their group's name (`ninja <group>`).
function(torvane_fuzzers group)
  cmake_parse_arguments(A "TESTED" "" "NAMES;SOURCES;LIBS;FLAGS" ${ARGN})
  if(NOT TORVANE_FUZZERS)
    return()
  endif()
  set(common)
  foreach(s ${A_SOURCES})
    _torvane_fuzz_object(${CMAKE_SOURCE_DIR}/${s} o "${A_FLAGS}")
    list(APPEND common ${o})
  endforeach()
  set(all)
  foreach(n ${A_NAMES})
    _torvane_fuzz_object(${CMAKE_CURRENT_SOURCE_DIR}/${n}.cpp main "${A_FLAGS}")
    add_custom_command(
      OUTPUT ${TORVANE_FUZZ_OUT}/${n}
      COMMAND ${TORVANE_CLANGXX} ${_torvane_fuzz_flags} ${A_FLAGS} -fsanitize=fuzzer ${main} ${common} ${A_LIBS}
              -o ${TORVANE_FUZZ_OUT}/${n}
      DEPENDS ${main} ${common}
      COMMENT "fuzz: linking ${n}" VERBATIM)
    list(APPEND all ${TORVANE_FUZZ_OUT}/${n})
  endforeach()
  set(in_all)
  if(A_TESTED)
    set(in_all ALL)
  endif()
  add_custom_target(${group} ${in_all} DEPENDS ${all})
endfunction()
