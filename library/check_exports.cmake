# Fails when the shared library exports a symbol outside the C interfaces.
execute_process(COMMAND nm -D --defined-only ${LIB}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
  # The annotator's C interface, exported under its plain names.
  if(name MATCHES "^((Create|Destroy|Init)ImageContentAnnotator|AnnotateImage|AnnotateEncodedImage|GetLocalizedMidNames|DeleteAnnoteImageResult)$")
    continue()
  endif()
  if(name STREQUAL "" OR name MATCHES "^quelvin_ml_")
    continue()
  endif()
  message(FATAL_ERROR "unexpected exported symbol: ${name}")
endforeach()
