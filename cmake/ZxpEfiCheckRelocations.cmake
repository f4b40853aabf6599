# cmake -DIMAGE=<shared object> -P ZxpEfiCheckRelocations.cmake
# gnu-efi's start-up code applies only R_X86_64_RELATIVE relocations. Any other dynamic relocation
# (a GOT entry of a "unique" inline variable, say) would stay unapplied in the firmware and the code
# would read its data from a wrong address, so such an image is refused at build time.
execute_process(COMMAND readelf -rW ${IMAGE} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${IMAGE}")
endif()
string(REGEX MATCHALL "R_X86_64_[A-Z0-9_]+" _types "${_out}")
list(REMOVE_DUPLICATES _types)
list(REMOVE_ITEM _types R_X86_64_RELATIVE R_X86_64_NONE)
if(_types)
    message(FATAL_ERROR "${IMAGE} needs relocations the firmware start-up cannot apply: ${_types}")
endif()
