# Writes a file's bytes as a C++ char array, so a page can be edited as a file of its own and
# still be compiled into the binary. A string literal would need a raw-string delimiter the
# page never contains, and some compilers cap a literal's length; an array has neither
# problem.
#
#   cmake -DINPUT=page.html -DOUTPUT=page.inc -DNAME=kPage -P embed_bytes.cmake
foreach(required INPUT OUTPUT NAME)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_bytes.cmake: ${required} is not set")
  endif()
endforeach()

get_filename_component(input_name "${INPUT}" NAME)
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "embed_bytes.cmake: ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Sixteen bytes to a line, for compiler messages that quote one; spelt out since CMake's
# regular expressions have no counted repetition.
string(REPEAT "'\\\\x[0-9a-f][0-9a-f]'," 16 sixteen)
string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Generated from ${input_name} by embed_bytes.cmake; edit that file instead.\n"
  "inline constexpr char ${NAME}[] = {\n    ${bytes}\n};\n")
