# zxp_add_efi_application(<name> SOURCES <files...>)
# A UEFI application <name>.efi in the binary folder's bin/efi/: the given sources, the efi/ backend
# and the sources of zxpdiskformat and zxpbootcore compiled a second time (once for all applications) for
# the firmware (freestanding, no exceptions or RTTI, no red zone, Microsoft calling convention at the
# firmware boundary), never through zxp::options (no sanitizers or stack protector in firmware),
# linked against gnu-efi's start-up code with no undefined symbol left. Without gnu-efi the
# application is not built and ZXP_EFI_AVAILABLE is false. The fuzz tree builds none either: its
# firmware flags are GCC's, and firmware takes no sanitizer or coverage hooks to fuzz with.
set(ZXP_GNU_EFI_CRT0 /usr/lib/crt0-efi-x86_64.o)
set(ZXP_GNU_EFI_LDS /usr/lib/elf_x86_64_efi.lds)
if(NOT ZXP_FUZZ AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND EXISTS ${ZXP_GNU_EFI_CRT0} AND EXISTS ${ZXP_GNU_EFI_LDS}
   AND EXISTS /usr/include/efi/efi.h AND EXISTS /usr/lib/libgnuefi.a)
    set(ZXP_EFI_AVAILABLE TRUE)
else()
    set(ZXP_EFI_AVAILABLE FALSE)
endif()
set(ZXP_EFI_OUTPUT_DIR ${PROJECT_BINARY_DIR}/bin/efi)

function(zxp_efi_sources_of target out)
    get_target_property(_sources ${target} SOURCES)
    get_target_property(_dir ${target} SOURCE_DIR)
    set(_list)
    foreach(_s IN LISTS _sources)
        if(IS_ABSOLUTE ${_s})
            list(APPEND _list ${_s})
        else()
            list(APPEND _list ${_dir}/${_s})
        endif()
    endforeach()
    set(${out} ${_list} PARENT_SCOPE)
endfunction()

# Firmware compile settings for an object library of firmware code.
function(_zxp_efi_objects target)
    target_include_directories(${target} PRIVATE
        ${PROJECT_SOURCE_DIR}/src /usr/include/efi /usr/include/efi/x86_64)
    target_compile_definitions(${target} PRIVATE GNU_EFI_USE_MS_ABI ZXP_FIRMWARE_BUILD)
    # The copy loops of the runtime shims must not be turned back into calls to themselves; inline
    # variables must not become "unique" symbols, whose GOT relocations the start-up code ignores.
    target_compile_options(${target} PRIVATE
        -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fshort-wchar -mno-red-zone -fpic
        -fno-tree-loop-distribute-patterns -fno-asynchronous-unwind-tables -fno-threadsafe-statics -fno-gnu-unique
        -fno-strict-aliasing -O2 -Wall -Wextra -Wno-missing-field-initializers
        $<$<BOOL:${ZXP_WERROR}>:-Werror>)
    # Firmware objects stay one file per translation unit: they are few, and the shims must not
    # see each other's declarations.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF
        CXX_COMPILER_LAUNCHER "${CMAKE_CXX_COMPILER_LAUNCHER}")
endfunction()

function(zxp_add_efi_application name)
    cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
    if(NOT ZXP_EFI_AVAILABLE)
        return()
    endif()
    # The backend and the firmware builds of zxpdiskformat and zxpbootcore are the same for every
    # application, so they compile once for all of them.
    if(NOT TARGET zxp_efi_common)
        zxp_efi_sources_of(zxpdiskformat _format)
        zxp_efi_sources_of(zxpbootcore _core)
        add_library(zxp_efi_common OBJECT
            ${PROJECT_SOURCE_DIR}/src/disk/preboot/efi/EfiFirmware.cpp
            ${PROJECT_SOURCE_DIR}/src/disk/preboot/efi/EfiMachine.cpp
            ${PROJECT_SOURCE_DIR}/src/disk/preboot/efi/Runtime.cpp
            ${_format} ${_core})
        _zxp_efi_objects(zxp_efi_common)
    endif()
    add_library(${name}_efiobjects OBJECT ${ARG_SOURCES})
    _zxp_efi_objects(${name}_efiobjects)

    file(MAKE_DIRECTORY ${ZXP_EFI_OUTPUT_DIR})
    set(_so ${CMAKE_CURRENT_BINARY_DIR}/${name}.so)
    set(_efi ${ZXP_EFI_OUTPUT_DIR}/${name}.efi)
    add_custom_command(OUTPUT ${_so}
        COMMAND ld -nostdlib -znocombreloc -T ${ZXP_GNU_EFI_LDS} -shared -Bsymbolic --no-undefined
                ${ZXP_GNU_EFI_CRT0} $<TARGET_OBJECTS:${name}_efiobjects> $<TARGET_OBJECTS:zxp_efi_common>
                /usr/lib/libgnuefi.a -o ${_so}
        COMMAND ${CMAKE_COMMAND} -DIMAGE=${_so} -P ${PROJECT_SOURCE_DIR}/cmake/ZxpEfiCheckRelocations.cmake
        DEPENDS ${name}_efiobjects $<TARGET_OBJECTS:${name}_efiobjects> zxp_efi_common
                $<TARGET_OBJECTS:zxp_efi_common>
        COMMAND_EXPAND_LISTS
        COMMENT "Linking UEFI image ${name}")
    add_custom_command(OUTPUT ${_efi}
        COMMAND objcopy -j .text -j .sdata -j .data -j .rodata -j .dynamic -j .dynsym -j .rel -j .rela -j .rel.*
                -j .rela.* -j .reloc --target=efi-app-x86_64 --subsystem=10 ${_so} ${_efi}
        DEPENDS ${_so}
        COMMENT "Converting ${name} to a UEFI application")
    add_custom_target(${name} ALL DEPENDS ${_efi})
    set_target_properties(${name} PROPERTIES ZXP_EFI_IMAGE ${_efi})
endfunction()
