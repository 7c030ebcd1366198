# The media libraries are loaded at run time; their headers give types only.
# This target carries include directories and nothing to link.
add_library(qv_ffmpeg_headers INTERFACE)
if(QV_FFMPEG_ROOT)
  # A build of the libraries of our own (the Windows DLLs), headers in include/.
  target_include_directories(qv_ffmpeg_headers SYSTEM INTERFACE ${QV_FFMPEG_ROOT}/include)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QV_FFMPEG_HEADERS REQUIRED
    libavcodec>=59 libavformat>=59 libavfilter>=8 libavdevice>=59
    libavutil>=57 libswresample>=4 libswscale>=6)
  target_include_directories(qv_ffmpeg_headers SYSTEM INTERFACE ${QV_FFMPEG_HEADERS_INCLUDE_DIRS})
endif()
target_compile_options(qv_ffmpeg_headers INTERFACE -Wno-deprecated-declarations)
