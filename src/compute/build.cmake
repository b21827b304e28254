# Instruction-set flags of the CPU kernels. Only the kernel files get them:
# everything else must run on any x86-64 processor, and the kernels are picked
# at run time from the context's instruction-set bits.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kernels_sse41.cpp PROPERTIES COMPILE_OPTIONS "-msse4.1")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kernels_avx512.cpp PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vnni;-mavx512vl;-mavx2")
