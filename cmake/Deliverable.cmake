# vt_add_deliverable(core.a.b [PACKAGE] SOURCES src/core/a/b_py.cpp [IMPORTS core.x ...])
# Also used for the platform layer's own modules (taskloom.*). With PACKAGE the
# module is the package core.a.b itself: its __init__ is the extension.
# Builds one extension module into the package tree, with an rpath that finds
# libveltrane from wherever the module sits. The build tree uses the same
# $ORIGIN-relative path as an install, so a copied tree never reaches back
# into the build that made it. IMPORTS only documents the modules
# the init imports; the binding does the import itself.
set_property(GLOBAL PROPERTY VT_PACKAGES "core")

function(vt_add_deliverable module)
  cmake_parse_arguments(ARG "PACKAGE" "" "SOURCES;IMPORTS" ${ARGN})
  string(REPLACE "." ";" parts "${module}")
  list(LENGTH parts depth)
  if(ARG_PACKAGE)
    set(leaf "__init__")
    math(EXPR depth "${depth} + 1")
    set_property(GLOBAL APPEND PROPERTY VT_EXTENSION_PACKAGES "${module}")
  else()
    list(POP_BACK parts leaf)
  endif()
  string(JOIN "/" pkgdir ${parts})
  string(REPLACE "." "_" target "${module}")

  # Every enclosing package needs an __init__.py.
  set(pkg "")
  foreach(p IN LISTS parts)
    if(pkg)
      set(pkg "${pkg}/${p}")
    else()
      set(pkg "${p}")
    endif()
    set_property(GLOBAL APPEND PROPERTY VT_PACKAGES "${pkg}")
  endforeach()

  # From the module's folder back up to the package root, then to core/_native.
  math(EXPR up "${depth} - 1")
  set(rel "")
  while(up GREATER 0)
    string(APPEND rel "../")
    math(EXPR up "${up} - 1")
  endwhile()

  # Thin bindings: no LTO or stripping, which only slow the build.
  pybind11_add_module(${target} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE vtbind)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${leaf}"
    LIBRARY_OUTPUT_DIRECTORY "${VT_PACKAGE_DIR}/${pkgdir}"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/${rel}${VT_NATIVE_SUBDIR}")
  install(TARGETS ${target} LIBRARY DESTINATION "${pkgdir}")
  set_property(GLOBAL APPEND PROPERTY VT_DELIVERABLES "${module}")
endfunction()

function(vt_write_package_inits)
  get_property(pkgs GLOBAL PROPERTY VT_PACKAGES)
  get_property(extension_pkgs GLOBAL PROPERTY VT_EXTENSION_PACKAGES)
  list(REMOVE_DUPLICATES pkgs)
  foreach(pkg IN LISTS pkgs)
    string(REPLACE "/" "." dotted "${pkg}")
    if(dotted IN_LIST extension_pkgs)
      continue()  # its __init__ is an extension module
    endif()
    if(NOT EXISTS "${CMAKE_SOURCE_DIR}/src/${pkg}/__init__.py")
      file(WRITE "${VT_PACKAGE_DIR}/${pkg}/__init__.py" "")
      install(FILES "${VT_PACKAGE_DIR}/${pkg}/__init__.py" DESTINATION "${pkg}")
    endif()
  endforeach()
  # Python sources of the packages (core/__init__.py and its helpers), with
  # @VT_VERSION@ filled in.
  file(GLOB_RECURSE pysources CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}/src"
       "${CMAKE_SOURCE_DIR}/src/core/*.py" "${CMAKE_SOURCE_DIR}/src/taskloom/*.py" "${CMAKE_SOURCE_DIR}/src/pursuva/*.py"
       "${CMAKE_SOURCE_DIR}/src/core/py.typed" "${CMAKE_SOURCE_DIR}/src/taskloom/py.typed"
       "${CMAKE_SOURCE_DIR}/src/pursuva/py.typed")
  foreach(f IN LISTS pysources)
    configure_file("${CMAKE_SOURCE_DIR}/src/${f}" "${VT_PACKAGE_DIR}/${f}" @ONLY)
    get_filename_component(dir "${f}" DIRECTORY)
    install(FILES "${VT_PACKAGE_DIR}/${f}" DESTINATION "${dir}")
  endforeach()

  # .pyi stubs from the built modules, after every module is linked; a module
  # that cannot be imported fails the build here.
  get_property(mods GLOBAL PROPERTY VT_DELIVERABLES)
  set(targets "")
  foreach(mod IN LISTS mods)
    string(REPLACE "." "_" t "${mod}")
    list(APPEND targets "${t}")
  endforeach()
  # A sanitized build imports its modules with the sanitizer runtimes
  # preloaded, as scripts/sanitize runs them.
  set(preload "")
  foreach(pair IN ITEMS "address:libasan.so" "undefined:libubsan.so" "thread:libtsan.so")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 san)
    list(GET pair 1 lib)
    if(VT_SANITIZE MATCHES "${san}")
      execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${lib}
                      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND preload "${path}")
    endif()
  endforeach()
  set(stub_env --unset=PYTHONPATH)
  if(preload)
    list(JOIN preload ":" preload)
    list(APPEND stub_env "LD_PRELOAD=${preload}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
  add_custom_target(vt_stubs ALL
    COMMAND "${CMAKE_COMMAND}" -E env ${stub_env}
            "${VT_PYTHON}" "${CMAKE_SOURCE_DIR}/scripts/gen_stubs.py" "${VT_PACKAGE_DIR}"
    COMMENT "Writing .pyi stubs" VERBATIM)
  add_dependencies(vt_stubs ${targets})
  install(DIRECTORY "${VT_PACKAGE_DIR}/" DESTINATION "." FILES_MATCHING PATTERN "*.pyi")
endfunction()

# vt_add_lean_module(core.a.b SOURCES ... [LIBS ...]): an extension module
# over the plain C API that links only LIBS, never libveltrane (for programs
# whose address space is capped, such as the sandbox child).
function(vt_add_lean_module module)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." ";" parts "${module}")
  list(POP_BACK parts leaf)
  string(JOIN "/" pkgdir ${parts})
  string(REPLACE "." "_" target "${module}")
  set(pkg "")
  foreach(p IN LISTS parts)
    if(pkg)
      set(pkg "${pkg}/${p}")
    else()
      set(pkg "${p}")
    endif()
    set_property(GLOBAL APPEND PROPERTY VT_PACKAGES "${pkg}")
  endforeach()
  Python_add_library(${target} MODULE WITH_SOABI ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${leaf}" PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${VT_PACKAGE_DIR}/${pkgdir}"
    CXX_VISIBILITY_PRESET hidden)
  # Such a program caps its own address space, and a sanitizer runtime can
  # map nothing under that cap (its shadow alone is terabytes): no
  # instrumentation, so it starts without one.
  if(VT_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    target_link_options(${target} PRIVATE -fno-sanitize=all)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${pkgdir}")
  set_property(GLOBAL APPEND PROPERTY VT_DELIVERABLES "${module}")
endfunction()
