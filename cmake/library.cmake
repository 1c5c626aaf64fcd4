# The C++/C library and its CMake package (plain CMake builds; see
# docs/cpp.md).  Included from CMakeLists.txt after the xsf headers and
# OpenMP have been found and TOVRANE_RESULT_FLAGS is set.
#
# tovrane::tovrane is a compiled library, not header-only: the numerics are
# compiled once, here, with this project's flags, so a consumer gets the
# Python modules' bits whatever its own optimisation level, and needs
# neither xsf nor AVX2 flags just to call the API of tovrane/tovrane.hpp.
# The flags and the xsf headers still reach consumers as usage requirements,
# for those who include the core headers (tovrane/core/*.hpp) themselves.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOVRANE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/tovrane" CACHE STRING
    "Where the CMake package files are installed, relative to the prefix")
# xsf is installed alongside (with its licence) so the package is complete
# on its own: consumers need no Python and no download.
set(_xsf_install_dir "${CMAKE_INSTALL_INCLUDEDIR}/tovrane/third_party")

# One library of the package: its namespaced alias, version and export name.
function(tovrane_library target source)
  add_library(${target} ${source})
  add_library(tovrane::${target} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    EXPORT_NAME ${target})
  target_compile_options(${target} PRIVATE ${TOVRANE_OPT_FLAGS})
endfunction()

# Fill table files: libzip reads the archive, OpenSSL's libcrypto the
# checksum, nlohmann's JSON (header-only, private) the certificate.
# (libzip through pkg-config: Debian's CMake files of libzip name tools that
# only libzip-tools installs.)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3 REQUIRED)

tovrane_library(tovrane src/cpp/tovrane.cpp)
target_sources(tovrane PRIVATE src/cpp/tovrane_table.cpp)
target_compile_features(tovrane PUBLIC cxx_std_17)
target_include_directories(tovrane PUBLIC
  "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
target_include_directories(tovrane SYSTEM PUBLIC
  "$<BUILD_INTERFACE:${TOVRANE_XSF_INCLUDE_DIR}>"
  "$<INSTALL_INTERFACE:${_xsf_install_dir}>")
target_compile_options(tovrane PUBLIC ${TOVRANE_RESULT_FLAGS})
target_link_libraries(tovrane PUBLIC OpenMP::OpenMP_CXX mvec m)
target_link_libraries(tovrane PRIVATE PkgConfig::LIBZIP OpenSSL::Crypto
                      $<BUILD_INTERFACE:nlohmann_json::nlohmann_json>)
target_compile_definitions(tovrane PRIVATE TOVRANE_VERSION="${PROJECT_VERSION}")

# The C API: a thin layer over the C++ one.
tovrane_library(tovrane_c src/cpp/tovrane_c.cpp)
# A shared libtovrane_c finds libtovrane beside it once installed.
set_target_properties(tovrane_c PROPERTIES INSTALL_RPATH "$ORIGIN")
target_link_libraries(tovrane_c PUBLIC tovrane)

install(TARGETS tovrane tovrane_c EXPORT tovrane-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/tovrane/tovrane.hpp include/tovrane/tovrane.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tovrane)
install(DIRECTORY include/tovrane/core DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tovrane)
install(DIRECTORY "${TOVRANE_XSF_INCLUDE_DIR}/xsf" DESTINATION ${_xsf_install_dir})
foreach(_lic LICENSE LICENSES_bundled.txt)
  if(EXISTS "${TOVRANE_XSF_INCLUDE_DIR}/../${_lic}")
    install(FILES "${TOVRANE_XSF_INCLUDE_DIR}/../${_lic}" DESTINATION ${_xsf_install_dir}/xsf
            RENAME "${_lic}")
  endif()
endforeach()

install(EXPORT tovrane-targets NAMESPACE tovrane:: DESTINATION ${TOVRANE_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/tovrane-config.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/tovrane-config.cmake"
  INSTALL_DESTINATION ${TOVRANE_INSTALL_CMAKEDIR})
# Same major and minor version: the results' bits may change between minor
# versions, and a consumer asking for 0.1 expects 0.1's numbers.
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/tovrane-config-version.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tovrane-config.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/tovrane-config-version.cmake"
        DESTINATION ${TOVRANE_INSTALL_CMAKEDIR})
