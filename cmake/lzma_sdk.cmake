# The LZMA SDK's C coders as a static library. scripts/bootstrap unpacks the sources.
set(LZMA_SDK_DIR ${CMAKE_SOURCE_DIR}/third_party/lzma-sdk/C)
if(NOT EXISTS ${LZMA_SDK_DIR}/Lzma2Enc.c)
  message(FATAL_ERROR "LZMA SDK sources missing: run scripts/bootstrap")
endif()
set(LZMA_SDK_SOURCES
  Alloc.c Bcj2.c Bcj2Enc.c Bra.c Bra86.c BraIA64.c CpuArch.c Delta.c LzFind.c LzFindMt.c LzFindOpt.c
  Lzma2Dec.c Lzma2DecMt.c Lzma2Enc.c LzmaDec.c LzmaEnc.c MtCoder.c MtDec.c Ppmd7.c Ppmd7Dec.c
  Ppmd7Enc.c Threads.c 7zCrc.c 7zCrcOpt.c 7zStream.c)
list(TRANSFORM LZMA_SDK_SOURCES PREPEND ${LZMA_SDK_DIR}/)
add_library(lzma_sdk STATIC ${LZMA_SDK_SOURCES})
target_include_directories(lzma_sdk SYSTEM PUBLIC ${LZMA_SDK_DIR})
target_compile_definitions(lzma_sdk PRIVATE _7ZIP_ST_DISABLE Z7_ST_DISABLE)
target_compile_options(lzma_sdk PRIVATE -w)
# The SDK reads unaligned words on purpose where the processor allows it (x86 branch filters),
# and its match finder shifts negative offsets (two's complement on every target we build for).
if(QV_SANITIZE)
  target_compile_options(lzma_sdk PRIVATE -fno-sanitize=alignment,shift-base)
endif()
set_target_properties(lzma_sdk PROPERTIES POSITION_INDEPENDENT_CODE ON)
find_package(Threads REQUIRED)
target_link_libraries(lzma_sdk PUBLIC Threads::Threads)
