# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(simdjson REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(XCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(RNP REQUIRED IMPORTED_TARGET librnp)

# Asio with coroutines, header-only; no deprecated interfaces.
add_library(quillon_asio INTERFACE)
target_link_libraries(quillon_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(quillon_asio INTERFACE BOOST_ASIO_NO_DEPRECATED
                           BOOST_ASIO_DISABLE_BOOST_COROUTINE)
# g++ 12 misreads Asio's recycling coroutine-frame allocator as a new/delete mismatch.
target_compile_options(quillon_asio INTERFACE
                       $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# The window: Dear ImGui (its GLFW and OpenGL 3 back ends are built from the sources the
# package ships), GLFW, OpenGL and FreeType for the fonts.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
find_package(OpenGL REQUIRED)
find_package(Freetype REQUIRED)
set(QUILLON_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
add_library(quillon_imgui_backends STATIC ${QUILLON_IMGUI_BACKENDS}/imgui_impl_glfw.cpp
                                          ${QUILLON_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp)
target_include_directories(quillon_imgui_backends SYSTEM PUBLIC /usr/include/imgui/backends)
target_link_libraries(quillon_imgui_backends PUBLIC PkgConfig::IMGUI PkgConfig::GLFW OpenGL::GL
                      Freetype::Freetype ${CMAKE_DL_LIBS})
target_compile_options(quillon_imgui_backends PRIVATE -w)
