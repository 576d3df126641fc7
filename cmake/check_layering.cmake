# Checks the layering of src/ and the build's source lists (run by the
# `layering` test as `cmake -DREPO=<checkout> -DRULES=<file> -P check_layering.cmake`;
# RULES, written by the build, sets QUELVANE_AREAS, QUELVANE_DEPS_<area> and
# QUELVANE_LISTED from CMakeLists.txt's own lists):
# - an area includes the headers of the areas it links and no others;
# - outside libraries are included only where they are linked: oneTBB in
#   src/parallel, the image-format libraries in src/frame, Python and NumPy
#   in src/python;
# - every .cpp file under src/ and every tests/cpp/*_test.cpp is in a list,
#   so none is left out of the build unnoticed.
# Prints one line for each break and fails if there is any.
set(QUELVANE_AREAS "")
set(QUELVANE_LISTED "")
include(${RULES})

set(private_headers
  "parallel:<(oneapi/)?tbb/"
  "frame:<(tiffio|tiff|tiffconf|hdf5|H5[A-Za-z]*|zlib|lz4|lz4hc|lz4frame|libdeflate)\\.h>"
  "python:<(Python\\.h|numpy/)"
)

set(broken 0)
macro(report text)
  message("${text}")
  math(EXPR broken "${broken} + 1")
endmacro()

file(GLOB_RECURSE files RELATIVE ${REPO}/src ${REPO}/src/*.h ${REPO}/src/*.cpp)
list(SORT files)
foreach(file IN LISTS files)
  string(REGEX REPLACE "/.*" "" area "${file}")
  if(NOT area IN_LIST QUELVANE_AREAS)
    report("src/${file}: src/${area} is not an area of the build")
    continue()
  endif()
  if(file MATCHES "\\.cpp$" AND NOT "src/${file}" IN_LIST QUELVANE_LISTED)
    report("src/${file}: not in the source list of src/${area} in CMakeLists.txt")
  endif()
  file(STRINGS ${REPO}/src/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    if(line MATCHES "#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/")
      set(used ${CMAKE_MATCH_1})
      if(NOT used STREQUAL area AND NOT used IN_LIST QUELVANE_DEPS_${area})
        report("src/${file}: includes src/${used}, which src/${area} does not link: ${line}")
      endif()
    endif()
    foreach(rule IN LISTS private_headers)
      string(REGEX REPLACE ":.*" "" owner "${rule}")
      string(REGEX REPLACE "^[^:]*:" "" pattern "${rule}")
      if(line MATCHES "#[ \t]*include[ \t]*${pattern}" AND NOT area STREQUAL owner)
        report("src/${file}: only src/${owner} may include this: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

file(GLOB tests RELATIVE ${REPO} ${REPO}/tests/cpp/*_test.cpp)
foreach(test IN LISTS tests)
  if(NOT test IN_LIST QUELVANE_LISTED)
    report("${test}: not in QUELVANE_CPP_TESTS in CMakeLists.txt")
  endif()
endforeach()

list(LENGTH files checked)
if(broken GREATER 0)
  message(FATAL_ERROR "${broken} break(s) of the layering or the source lists (${checked} files under src/)")
endif()
message("layering and source lists: ${checked} files under src/ checked, nothing out of place")
