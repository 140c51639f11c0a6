# Runs annotate_image as a user would and checks its output, messages and
# exit codes. -DPROGRAM=<annotate_image> -DIMAGES=<data/images directory>
cmake_minimum_required(VERSION 3.25)
set(sample ${IMAGES}/cat_720p.jpg)

include(${CMAKE_CURRENT_LIST_DIR}/../program_test.cmake)

# The cat in every locale form: the name, a confidence above the threshold
# (0.3 x 255) and the identifier, under the file's path.
foreach(case "en|;Egyptian cat" "de|--locale=de;Ägyptische Mau"
             "pt-BR|-l;pt-BR;mau egípcio" "zz|--locale;zz;-")
  string(REPLACE "|" ";" parts "${case}")
  list(POP_FRONT parts locale)
  list(POP_BACK parts name)
  run(${parts} ${sample})
  expect("${locale}: exit code 0" rc EQUAL 0)
  string(REGEX MATCH "^[^\n]*cat_720p.jpg\n  ${name}\t([0-9]+)\t/t/egyptian_cat\n"
         line "${out}")
  expect("${locale}: the cat annotation" line)
  expect("${locale}: confidence above the threshold"
       CMAKE_MATCH_1 GREATER 76 AND CMAKE_MATCH_1 LESS_EQUAL 255)
endforeach()
expect("zz: names missing is said"
       err MATCHES "no names for locale 'zz'. showing identifiers only")

# A normal run prints no log line of the library; --verbose shows its info
# lines too.
run(${sample})
expect("no log line on a normal run" rc EQUAL 0 AND NOT err MATCHES ".")
run(--verbose ${sample})
expect("--verbose: the library's info lines"
       rc EQUAL 0 AND err MATCHES "^I[0-9]+ [^\n]*\] Loading mobile_ica_8bit_v2_labelmap_en")

# A file that cannot be read or decoded fails with its reason; the other
# files are still annotated.
set(empty ${CMAKE_CURRENT_BINARY_DIR}/annotate_image_test_empty.jpg)
file(WRITE ${empty} "")
run(${IMAGES}/missing.jpg ${sample} ${IMAGES}/README.md ${empty})
expect("bad files: exit code 1" rc EQUAL 1)
expect("bad files: the good one is annotated" out MATCHES "/t/egyptian_cat")
expect("bad files: missing file"
       err MATCHES "annotate_image: cannot read [^\n]*missing.jpg: No such file or directory")
foreach(bad README.md annotate_image_test_empty.jpg)
  expect("bad files: ${bad} is not an image"
       err MATCHES "${bad}: not a readable JPEG, PNG, WebP, TIFF, BMP, AVIF, JPEG 2000, PNM or PAM image")
endforeach()
file(REMOVE ${empty})

# Usage errors.
foreach(args "" "--bogus;${sample}" "--locale")
  run(${args})
  expect("usage '${args}': exit code 2" rc EQUAL 2)
  expect("usage '${args}': usage shown" err MATCHES "Usage: annotate_image")
endforeach()
run(--help)
expect("--help" rc EQUAL 0 AND out MATCHES "Usage: annotate_image")
