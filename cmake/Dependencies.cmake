# The Debian libraries behind the shared library, gathered in one interface target.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# 32-bit code units: the regex path for text whose lone surrogates have no stand-ins.
pkg_check_modules(PCRE2_32 REQUIRED IMPORTED_TARGET libpcre2-32)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# libyaml: the parser under PyYAML's own C loader.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
# Hyperscan: the one-pass multi-pattern prefilter of prompt detection.
pkg_check_modules(HS REQUIRED IMPORTED_TARGET libhs)
# libseccomp: only the sandbox child of generated tools links it.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)

add_library(vt_deps INTERFACE)
target_link_libraries(vt_deps INTERFACE
  OpenSSL::Crypto OpenSSL::SSL CURL::libcurl nlohmann_json::nlohmann_json
  PkgConfig::YAML PkgConfig::PCRE2 PkgConfig::PCRE2_32 PkgConfig::ICU PkgConfig::SQLITE3 PkgConfig::TOMLPP PkgConfig::LIBPQ PkgConfig::SIMDJSON PkgConfig::HS
  Threads::Threads)

# Document extraction: MuPDF (static, with the libraries it names), poppler
# for the text-only fallback (its own classes: the C++ interface cannot stop
# a page that runs too long), libzip + pugixml for DOCX.
pkg_check_modules(MUPDF REQUIRED mupdf)
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
target_include_directories(vt_deps INTERFACE ${MUPDF_INCLUDE_DIRS})
target_link_directories(vt_deps INTERFACE ${MUPDF_STATIC_LIBRARY_DIRS})
target_link_libraries(vt_deps INTERFACE ${MUPDF_STATIC_LIBRARIES}
  PkgConfig::POPPLER PkgConfig::LIBZIP PkgConfig::PUGIXML)

# Local speech engines, linked into the library only: libflite (no pkg-config
# file) with its US English voices, and pocketsphinx over sphinxbase (not its
# audio-device library).
find_path(FLITE_INCLUDE_DIR flite/flite.h REQUIRED)
set(VT_SPEECH_LIBS)
foreach(lib flite_cmu_us_slt flite_cmu_us_kal flite_cmu_us_kal16 flite_cmu_us_awb flite_cmu_us_rms
            flite_usenglish flite_cmulex flite pocketsphinx sphinxbase)
  find_library(VT_LIB_${lib} NAMES ${lib} REQUIRED)
  list(APPEND VT_SPEECH_LIBS ${VT_LIB_${lib}})
endforeach()
pkg_check_modules(SPHINX REQUIRED pocketsphinx sphinxbase)
add_library(vt_speech_deps INTERFACE)
target_include_directories(vt_speech_deps INTERFACE ${FLITE_INCLUDE_DIR}/flite ${SPHINX_INCLUDE_DIRS})
target_link_libraries(vt_speech_deps INTERFACE ${VT_SPEECH_LIBS})
