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
# from operations/operations.def), then widl.
set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(win_src ${CMAKE_CURRENT_SOURCE_DIR}/src/component/windows)
add_custom_command(
  OUTPUT ${gen}/korvane.idl
  COMMAND ${CMAKE_CXX_COMPILER} -E -P -std=c++20 -x c++ -I${CMAKE_CURRENT_SOURCE_DIR}/src
          -I${CMAKE_CURRENT_SOURCE_DIR}/include ${win_src}/korvane.idl.in -o ${gen}/korvane.idl
  DEPENDS ${win_src}/korvane.idl.in ${CMAKE_CURRENT_SOURCE_DIR}/src/operations/operations.def
          ${CMAKE_CURRENT_SOURCE_DIR}/src/operations/operation_macros.hpp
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
# the persistent state; and the C interface of korvane.h (its agents, texts, versions and device
# keys; the module's registry folder and ProgID look-up are the Linux module's own, as the system's
# registry serves on Windows).
list(APPEND KORVANE_SOURCES src/component/dispatch.cpp src/component/about_box.cpp
     src/component/property_page.cpp src/component/persistence.cpp
     src/component/c_agent.cpp src/component/c_library.cpp src/component/c_text.cpp)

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

# korvane.dll: the COM layer on the core, everything linked in (no runtime DLLs to ship). It exports
# the module's four entry points and the C interface (korvane.def); the linker writes MinGW's
# import library libkorvane.dll.a beside it, and llvm-dlltool makes MSVC's korvane.lib from the
# same .def.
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
set_target_properties(korvane_dll PROPERTIES IMPORT_PREFIX lib IMPORT_SUFFIX .dll.a)
find_program(KORVANE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(dlltool_machine i386:x86-64)
else()
  set(dlltool_machine i386)
endif()
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/korvane.lib
  COMMAND ${KORVANE_LLVM_DLLTOOL} -m ${dlltool_machine} -d ${win_src}/korvane.def -D korvane.dll
          -l ${CMAKE_CURRENT_BINARY_DIR}/korvane.lib
  DEPENDS ${win_src}/korvane.def
  COMMENT "korvane.lib, the import library for MSVC (llvm-dlltool)")
add_custom_target(korvane_msvc_lib ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/korvane.lib)
# The header as the installer takes it (wixl reads files relative to the folder it runs in).
configure_file(include/korvane/korvane.h ${CMAKE_CURRENT_BINARY_DIR}/msi/korvane.h COPYONLY)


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
    set(KORVANE_MSI_HEADER_COMPONENT 3C1D5E7A-9B2F-4D60-8C4A-5E6F7A8B9C64)
    set(KORVANE_MSI_LIB_COMPONENT 4A2E6F8B-0C3D-4E71-9D5B-6F7A8B9C0D64)
  else()
    set(KORVANE_MSI_BITS 32)
    set(msi_arch x86)
    set(KORVANE_MSI_WIN64 no)
    set(KORVANE_MSI_PROGRAM_FILES ProgramFilesFolder)
    set(KORVANE_MSI_SYSKIND win32)
    set(KORVANE_MSI_UPGRADE_CODE 7D4C2B1A-6E3F-4C58-9A0B-1C2D3E4F5A32)
    set(KORVANE_MSI_COMPONENT 2F8E6D4C-1B3A-4958-8A7B-6C5D4E3F2A32)
    set(KORVANE_MSI_HEADER_COMPONENT 3C1D5E7A-9B2F-4D60-8C4A-5E6F7A8B9C32)
    set(KORVANE_MSI_LIB_COMPONENT 4A2E6F8B-0C3D-4E71-9D5B-6F7A8B9C0D32)
  endif()
  # The ProgID in the 64-bit view, for the system that keeps one per view: Wine, found by its own
  # bus driver's key (wixl writes no component conditions; msibuild of msitools sets it below).
  if(KORVANE_MSI_BITS EQUAL 64)
    set(KORVANE_MSI_VIEW64_SEARCH [=[    <Property Id="KORVANE_PROGID_PER_VIEW">
      <RegistrySearch Id="WineBusDriver" Root="HKLM" Key="System\CurrentControlSet\Services\winebus" Name="ImagePath" Type="raw" Win64="yes" />
    </Property>
]=])
    set(KORVANE_MSI_VIEW64_COMPONENT [=[          <Component Id="ProgId64" Guid="6C0B4D8F-3E5A-4B72-9F1C-8A7B6C5D4E64" Win64="yes">
            <RegistryValue Root="HKCR" Key="KORVANE.KorvaneCtr3.6" Type="string" Value="Korvane Control" />
            <RegistryValue Root="HKCR" Key="KORVANE.KorvaneCtr3.6\CLSID" Type="string" Value="{F9133207-EC8F-4783-90CC-9F3BCB772115}" KeyPath="yes" />
          </Component>
]=])
    set(KORVANE_MSI_VIEW64_REF "      <ComponentRef Id=\"ProgId64\" />\n")
    find_program(KORVANE_MSIBUILD msibuild REQUIRED)
    set(msi_condition COMMAND ${KORVANE_MSIBUILD} @MSI@ -q
        "UPDATE Component SET Condition = 'KORVANE_PROGID_PER_VIEW' WHERE Component = 'ProgId64'")
  else()
    set(KORVANE_MSI_VIEW64_SEARCH "")
    set(KORVANE_MSI_VIEW64_COMPONENT "")
    set(KORVANE_MSI_VIEW64_REF "")
    set(msi_condition "")
  endif()
  set(KORVANE_MSI_VERSION 3.6.2)
  # The version of a newer installer of the same product, which scripts/windows-ci.sh installs
  # over this one (target korvane_msi_next, korvane-BITS-next.msi).
  set(KORVANE_MSI_NEXT_VERSION 3.6.3 CACHE STRING "Version of the installer the upgrade test installs over this one")
  configure_file(${win_src}/korvane.wxs.in ${gen}/korvane.wxs @ONLY)
  # korvane_msi_rule(TARGET FILE VERSION): the installer of this bitness with that product version.
  function(korvane_msi_rule target file version)
    set(msi ${CMAKE_CURRENT_BINARY_DIR}/${file})
    if(msi_condition)
      set(condition ${msi_condition})
      list(TRANSFORM condition REPLACE "@MSI@" ${msi})
    endif()
    add_custom_command(
      OUTPUT ${msi}
      # wixl takes a file's source path only relative to the folder it runs in.
      COMMAND ${KORVANE_WIXL} -a ${msi_arch} -D Version=${version} -D DllPath=$<TARGET_FILE_NAME:korvane_dll>
              -D HeaderPath=msi/korvane.h -D MingwLibPath=$<TARGET_LINKER_FILE_NAME:korvane_dll> -D MsvcLibPath=korvane.lib
              -o ${msi} ${gen}/korvane.wxs
      ${condition}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DEPENDS korvane_dll ${gen}/korvane.wxs ${CMAKE_CURRENT_BINARY_DIR}/korvane.lib ${CMAKE_CURRENT_BINARY_DIR}/msi/korvane.h
      VERBATIM
      COMMENT "${file} (wixl)")
    add_custom_target(${target} DEPENDS ${msi})
    add_dependencies(${target} korvane_dll korvane_msvc_lib)
  endfunction()
  korvane_msi_rule(korvane_msi korvane-${KORVANE_MSI_BITS}.msi ${KORVANE_MSI_VERSION})
  korvane_msi_rule(korvane_msi_next korvane-${KORVANE_MSI_BITS}-next.msi ${KORVANE_MSI_NEXT_VERSION})
endif()
