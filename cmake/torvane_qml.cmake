# QML modules of the app: one call per feature folder.
#
#   torvane_qml_module(<target> URI <Torvane.Name> DIR <folder> [DEPS <target>...]
#                      [SINGLETONS <file.qml>...] [RESOURCES <file>...] [EXCLUDE <file.cpp>...])
#
# Makes <target>, a static library of every .cpp under <folder> but the EXCLUDEd ones (as
# torvane_library: it sees its own module's headers and those its DEPS declare public), and
# turns it into the QML module <URI> holding every <folder>/*.qml (there may be none). C++ types join the module with QML_ELEMENT / QML_NAMED_ELEMENT,
# C++ singletons with QML_SINGLETON and a static create(QQmlEngine*, QJSEngine*); QML files that
# are singletons (pragma Singleton) are listed in SINGLETONS. RESOURCES are further files of the
# module (images...), reachable as qrc:/qt/qml/<URI as path>/<file>.
#
# - Programs and test runners link <target>plugin (the module's static plugin, which imports
#   itself) and add "qrc:/qt/qml" to their engine's import paths (Qt 6.4 does not look there by
#   itself). Code that only needs the module's C++ links <target>.
# - Every QML file is compiled by qmlcachegen and checked by qmllint. The linting is part of
#   the default build (target torvane_qmllint): a warning fails the build. `ninja all_qmllint`
#   runs it alone, `ninja <target>_qmllint` for one module.
# - The module also lies on disk under build/qml/<URI as path> for qmllint and qmlls.
# - A C++ singleton must not be default-constructible: Qt 6.4 prefers a public default
#   constructor to create() and QML would get an instance of its own.
# - A module's QML files import their own module to use its C++ types (Qt 6.4 does not make
#   them visible by the implicit import). qmllint 6.4 takes any use of an outer id inside a
#   delegate for an unqualified access: give delegates what they need through required
#   properties, or set it from the Repeater's onItemAdded.
#
#   torvane_qml_lint(<name> <file.qml>...)
#
# Lints QML files that belong to no module (the Qt Quick Test files) against the build's
# modules, as part of torvane_qmllint.
include_guard(GLOBAL)

set(TORVANE_QML_DIR ${CMAKE_BINARY_DIR}/qml)

function(torvane_qml_module target)
  cmake_parse_arguments(A "" "URI;DIR" "DEPS;SINGLETONS;RESOURCES;EXCLUDE" ${ARGN})
  if(NOT A_URI OR NOT A_DIR)
    message(FATAL_ERROR "torvane_qml_module(${target}): URI and DIR are required")
  endif()
  get_filename_component(dir ${A_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB qml RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${dir}/*.qml)
  # Every file lies at the module's top, whichever folder calls this.
  foreach(f ${qml})
    get_filename_component(n ${f} NAME)
    set_source_files_properties(${f} PROPERTIES QT_RESOURCE_ALIAS ${n})
  endforeach()
  foreach(s ${A_SINGLETONS})
    get_filename_component(f ${s} ABSOLUTE BASE_DIR ${dir})
    set_source_files_properties(${f} PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
  endforeach()
  set(resources)
  foreach(r ${A_RESOURCES})
    get_filename_component(f ${r} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH f ${CMAKE_CURRENT_SOURCE_DIR} ${f})
    set_source_files_properties(${f} PROPERTIES QT_RESOURCE_ALIAS ${r})
    list(APPEND resources ${f})
  endforeach()

  set(exclude)
  foreach(x ${A_EXCLUDE})
    get_filename_component(f ${x} ABSOLUTE BASE_DIR ${dir})
    list(APPEND exclude ${f})
  endforeach()
  torvane_library(${target} DIRS ${dir} EXCLUDE ${exclude} DEPS ${A_DEPS} Qt6::Qml Qt6::Quick UNITY)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  # The type registration includes the module's headers by their file names.
  target_include_directories(${target} PRIVATE ${dir})
  string(REPLACE "." "/" path ${A_URI})
  set(deps)
  foreach(d ${A_DEPS})
    get_target_property(uri ${d} QT_QML_MODULE_URI)
    if(uri)
      list(APPEND deps ${uri})
    endif()
  endforeach()
  qt_add_qml_module(${target}
    URI ${A_URI}
    VERSION 1.0
    RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY ${TORVANE_QML_DIR}/${path}
    QML_FILES ${qml}
    RESOURCES ${resources}
    DEPENDENCIES ${deps} QtQuick)
  # The QML is compiled to bytecode only, without qmlcachegen's C++ for bindings and functions
  # (and the engine headers it includes): what that C++ saves at run time is small for thin QML,
  # the engine runs the bytecode and compiles what is hot itself; start-up still loads compiled
  # units, nothing is parsed.
  set_target_properties(${target} PROPERTIES QT_QMLCACHEGEN_ARGUMENTS --only-bytecode)
  # What is left of each file's C++ is its bytecode and Qt's private QML header, which was most of
  # the file's compile: a module's files are compiled as one unit that parses the header once.
  # qmlcachegen's C++ shadows its own parameters; that is Qt's, not ours to fix.
  get_target_property(srcs ${target} SOURCES)
  set(cached)
  foreach(s ${srcs})
    if(s MATCHES "/\\.rcc/qmlcache/")
      list(APPEND cached ${s})
    endif()
  endforeach()
  if(cached)
    list(GET cached 0 first)
    string(REGEX REPLACE "(.*/\\.rcc/qmlcache)/.*" "\\1" base ${first})
    # Included by their path from the generated folder (a -I), so the unit hashes the same in
    # every checkout.
    set(text "// Generated: the QML files of ${A_URI} compiled as one unit.\n#include <QtQml/qqmlprivate.h>\n")
    foreach(s ${cached})
      file(RELATIVE_PATH rel ${base} ${s})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    # The loader that registers the files goes in the same unit, which takes the loader's place
    # in the object library Qt links into every program of the module (the loader pulled the
    # files' data out of the module's archive before).
    set(loader ${base}/${target}_qmlcache_loader.cpp)
    string(APPEND text "#include \"${target}_qmlcache_loader.cpp\"\n")
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_qml_unit.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    set_source_files_properties(${cached} ${loader} PROPERTIES HEADER_FILE_ONLY ON SKIP_AUTOGEN ON)
    target_sources(${target}_qmlcache PRIVATE ${unit})
    set_source_files_properties(${unit} PROPERTIES COMPILE_OPTIONS -Wno-shadow INCLUDE_DIRECTORIES ${base}
                                OBJECT_DEPENDS "${cached};${loader}" SKIP_AUTOGEN ON)
  endif()

  if(NOT TARGET torvane_qmllint)
    add_custom_target(torvane_qmllint ALL)
  endif()
  if(TARGET ${target}_qmllint)
    add_dependencies(torvane_qmllint ${target}_qmllint)
  endif()
endfunction()

# torvane_qt_generated(<folder>)
# The targets Qt makes beside those of <folder> and below (QML modules, libraries with
# resources). Compiled resources, the QML loader and the static plugins' imports hold no
# meta-objects: moc is not run over them. A plugin's class and its import are a few lines over
# <QtQml/qqmlextensionplugin.h>, which took seconds to parse each time: they all share one
# precompiled header, made by a target of its own that nothing links (an object library's own
# precompiled header would be linked as one of its objects).
function(torvane_qt_generated dir)
  set(pch torvane_qt_plugin_pch)
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${pch}.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// precompiled header only\n")
  add_library(${pch} OBJECT ${stub})
  set_target_properties(${pch} PROPERTIES AUTOMOC OFF)
  target_link_libraries(${pch} PRIVATE Qt6::Qml)
  # As Qt defines them for static plugins.
  target_compile_definitions(${pch} PRIVATE QT_PLUGIN QT_STATICPLUGIN QT_DEPRECATED_WARNINGS)
  target_precompile_headers(${pch} PRIVATE <QtQml/qqmlextensionplugin.h>)
  if(CCACHE_PROGRAM)
    set_target_properties(${pch} PROPERTIES CXX_COMPILER_LAUNCHER "${_torvane_pch_ccache}")
  endif()
  _torvane_qt_generated(${dir} ${pch})
endfunction()

function(_torvane_qt_generated dir pch)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(t MATCHES "(_qmlcache|plugin_init|_resources_[0-9]+)$" AND type STREQUAL "OBJECT_LIBRARY")
      set_target_properties(${t} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
      if(NOT t MATCHES "plugin_init$")
        continue()
      endif()
    elseif(t MATCHES "plugin$" AND TARGET ${t}_init AND type STREQUAL "STATIC_LIBRARY")
      # Its moc output is included by the class's file; the empty moc unit needs no header.
      get_target_property(bin ${t} BINARY_DIR)
      set_source_files_properties(${bin}/${t}_autogen/mocs_compilation.cpp DIRECTORY ${dir}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    else()
      continue()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${pch})
    if(CCACHE_PROGRAM)
      set_target_properties(${t} PROPERTIES CXX_COMPILER_LAUNCHER "${_torvane_pch_ccache}")
    endif()
  endforeach()
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subs})
    _torvane_qt_generated(${d} ${pch})
  endforeach()
endfunction()

function(torvane_qml_lint name)
  set(imports -I ${TORVANE_QML_DIR})
  _qt_internal_extend_qml_import_paths(imports)  # Qt's own modules, as its module lint has them
  add_custom_target(${name}_qmllint
    COMMAND $<TARGET_FILE:Qt6::qmllint> --bare ${imports} ${ARGN}
    DEPENDS ${ARGN}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    VERBATIM)
  add_dependencies(${name}_qmllint all_qmltyperegistrations)
  if(NOT TARGET torvane_qmllint)
    add_custom_target(torvane_qmllint ALL)
  endif()
  add_dependencies(torvane_qmllint ${name}_qmllint)
endfunction()
