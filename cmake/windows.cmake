# windows.cmake - korvane.dll, the agent as an in-process COM component for Windows, and the
# Windows test programs; cross-built on Debian with a toolchain file of this folder:
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DKORVANE_PUGIXML_SOURCE=<unpacked Debian source package pugixml>
# The agent, the call skeleton, the request writer, the DIME composer, the reply reader and the
# operation table are the same sources as on Linux; the platform's pieces (HTTP through
# WinHTTP, code pages, attached files, the diagnostic log, the COM layer) come from the
# windows/ folders. scripts/windows-ci.sh builds and tries it under Wine.

set(KORVANE_PUGIXML_SOURCE "" CACHE PATH "Unpacked source of pugixml (Debian's source package)")
if(NOT EXISTS "${KORVANE_PUGIXML_SOURCE}/src/pugixml.cpp")
  message(FATAL_ERROR "KORVANE_PUGIXML_SOURCE must name the unpacked pugixml source (src/pugixml.cpp); "
                      "scripts/windows-ci.sh fetches it with apt-get source pugixml")
endif()
find_program(KORVANE_WIDL NAMES widl widl-stable PATHS /usr/lib/wine REQUIRED)
# The standard OLE type library the IDL imports; its content is the same for both widths, so the
# 64-bit one serves the 32-bit build too (Wine's 32-bit files are often not installed).
find_file(KORVANE_STDOLE2 stdole2.tlb REQUIRED PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows
          /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
get_filename_component(stdole2_dir ${KORVANE_STDOLE2} DIRECTORY)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(widl_arch -m64 -L ${stdole2_dir})
else()
  set(widl_arch -m32 -L ${stdole2_dir})
endif()

# The reply parser, compiled from its source with the same configuration as Debian's library.
add_library(korvane_pugixml STATIC ${KORVANE_PUGIXML_SOURCE}/src/pugixml.cpp)
target_include_directories(korvane_pugixml PUBLIC ${KORVANE_PUGIXML_SOURCE}/src)

# The type library: korvane.idl made from its template by the C preprocessor (the methods come
# from korvane/operations.def), then widl.
set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(win_src ${CMAKE_CURRENT_SOURCE_DIR}/src/component/windows)
add_custom_command(
  OUTPUT ${gen}/korvane.idl
  COMMAND ${CMAKE_CXX_COMPILER} -E -P -std=c++20 -x c++ -I${CMAKE_CURRENT_SOURCE_DIR}/src
          -I${CMAKE_CURRENT_SOURCE_DIR}/include ${win_src}/korvane.idl.in -o ${gen}/korvane.idl
  DEPENDS ${win_src}/korvane.idl.in ${CMAKE_CURRENT_SOURCE_DIR}/include/korvane/operations.def
          ${CMAKE_CURRENT_SOURCE_DIR}/include/korvane/operations_end.def
  COMMENT "korvane.idl from the operation table")
add_custom_command(
  OUTPUT ${gen}/korvane.tlb ${gen}/korvane_h.h ${gen}/korvane_i.c
  COMMAND ${KORVANE_WIDL} ${widl_arch} -t -o ${gen}/korvane.tlb ${gen}/korvane.idl
  COMMAND ${KORVANE_WIDL} ${widl_arch} -h -o ${gen}/korvane_h.h ${gen}/korvane.idl
  COMMAND ${KORVANE_WIDL} ${widl_arch} -u -o ${gen}/korvane_i.c ${gen}/korvane.idl
  DEPENDS ${gen}/korvane.idl
  COMMENT "type library KORVANELib 3.6 (widl)")
add_custom_target(korvane_typelib DEPENDS ${gen}/korvane.tlb ${gen}/korvane_h.h ${gen}/korvane_i.c)

# The platform-free sources, with the Windows pieces of the windows/ folders in place of the
# posix/ ones.
file(GLOB KORVANE_SOURCES CONFIGURE_DEPENDS src/agent/*.cpp src/soap/*.cpp src/operations/*.cpp)
file(GLOB KORVANE_WINDOWS_SOURCES CONFIGURE_DEPENDS src/agent/windows/*.cpp src/soap/windows/*.cpp)
# The component layer's platform-free parts: the method table and invoke, the dialogs' content,
# the persistent state.
list(APPEND KORVANE_SOURCES src/component/dispatch.cpp src/component/about_box.cpp
     src/component/property_page.cpp src/component/persistence.cpp)

set(KORVANE_WIN_WARNINGS -Wall -Wextra -Wpedantic -Wno-unknown-pragmas)
add_library(korvane_core STATIC ${KORVANE_SOURCES} ${KORVANE_WINDOWS_SOURCES})
target_compile_options(korvane_core PRIVATE ${KORVANE_WIN_WARNINGS})
target_compile_definitions(korvane_core PUBLIC KORVANE_BUILDING UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                           NOMINMAX _WIN32_WINNT=0x0601)
target_include_directories(korvane_core PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/include ${gen} ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(korvane_core PUBLIC korvane_pugixml winhttp bcrypt shell32 ole32)

configure_file(cmake/version.hpp.in ${gen}/korvane/version.hpp @ONLY)

set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -I${win_src} -I${gen}")

# korvane.dll: the COM layer on the core, everything linked in (no runtime DLLs to ship).
file(GLOB KORVANE_COM_SOURCES CONFIGURE_DEPENDS src/component/windows/*.cpp)
set_source_files_properties(${win_src}/korvane.rc PROPERTIES
  OBJECT_DEPENDS "${gen}/korvane.tlb;${win_src}/korvane.ico;${win_src}/toolbox.bmp;${win_src}/resource.h")
add_library(korvane_dll SHARED ${KORVANE_COM_SOURCES} ${gen}/korvane_i.c ${win_src}/korvane.rc
            ${win_src}/korvane.def)
add_dependencies(korvane_dll korvane_typelib)
set_target_properties(korvane_dll PROPERTIES OUTPUT_NAME korvane PREFIX "")
target_compile_options(korvane_dll PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KORVANE_WIN_WARNINGS}>)
target_include_directories(korvane_dll PRIVATE ${win_src} ${gen})
target_link_libraries(korvane_dll PRIVATE korvane_core oleaut32 ole32 uuid user32 gdi32)
target_link_options(korvane_dll PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--enable-stdcall-fixup
                    $<$<CONFIG:Release,MinSizeRel>:-s>)


if(KORVANE_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/CMakeLists.txt)
  add_subdirectory(tests/windows)
endif()

# The installer for this bitness, korvane-64.msi or korvane-32.msi: made from the DLL of this
# build by Debian's wixl (package wixl), registering through the installer's registry table
# (src/component/windows/korvane.wxs.in). Only when wixl is there; scripts/windows-ci.sh builds it.
find_program(KORVANE_WIXL wixl)
if(KORVANE_WIXL)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KORVANE_MSI_BITS 64)
    set(msi_arch x64)
    set(KORVANE_MSI_WIN64 yes)
    set(KORVANE_MSI_PROGRAM_FILES ProgramFiles64Folder)
    set(KORVANE_MSI_SYSKIND win64)
    set(KORVANE_MSI_UPGRADE_CODE 7D4C2B1A-6E3F-4C58-9A0B-1C2D3E4F5A64)
    set(KORVANE_MSI_COMPONENT 2F8E6D4C-1B3A-4958-8A7B-6C5D4E3F2A64)
  else()
    set(KORVANE_MSI_BITS 32)
    set(msi_arch x86)
    set(KORVANE_MSI_WIN64 no)
    set(KORVANE_MSI_PROGRAM_FILES ProgramFilesFolder)
    set(KORVANE_MSI_SYSKIND win32)
    set(KORVANE_MSI_UPGRADE_CODE 7D4C2B1A-6E3F-4C58-9A0B-1C2D3E4F5A32)
    set(KORVANE_MSI_COMPONENT 2F8E6D4C-1B3A-4958-8A7B-6C5D4E3F2A32)
  endif()
  set(KORVANE_MSI_VERSION 3.6.2)
  configure_file(${win_src}/korvane.wxs.in ${gen}/korvane.wxs @ONLY)
  set(msi ${CMAKE_CURRENT_BINARY_DIR}/korvane-${KORVANE_MSI_BITS}.msi)
  add_custom_command(
    OUTPUT ${msi}
    # wixl takes a file's source path only relative to the folder it runs in.
    COMMAND ${KORVANE_WIXL} -a ${msi_arch} -D DllPath=$<TARGET_FILE_NAME:korvane_dll> -o ${msi} ${gen}/korvane.wxs
    WORKING_DIRECTORY $<TARGET_FILE_DIR:korvane_dll>
    DEPENDS korvane_dll ${gen}/korvane.wxs
    COMMENT "korvane-${KORVANE_MSI_BITS}.msi (wixl)")
  add_custom_target(korvane_msi DEPENDS ${msi})
  add_dependencies(korvane_msi korvane_dll)
endif()
