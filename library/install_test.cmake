# Installs the build into a fresh prefix and consumes it as a host would:
# a C program built through pkg-config and through find_package annotates a
# sample photograph. The installed library must find TensorFlow Lite beside
# it, so nothing here points the loader at the build tree.
cmake_minimum_required(VERSION 3.25)
set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# Runs a command; fails the test with its output unless it succeeds.
function(run what)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f ${libdir}/${SONAME} ${libdir}/libquelvin_ml.so
          ${libdir}/libtensorflowlite_c.so
          ${prefix}/include/quelvin_ml/image_content_annotator_c.h
          ${prefix}/include/quelvin_ml/effects_pipeline_c.h
          ${libdir}/pkgconfig/quelvin_ml.pc
          ${libdir}/cmake/quelvin_ml/quelvin_mlConfig.cmake)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
run("readelf" readelf -d ${libdir}/${SONAME})
if(NOT out MATCHES "\\(SONAME\\)[^\n]*\\[${SONAME}\\]")
  message(FATAL_ERROR "SONAME is not ${SONAME}:\n${out}")
endif()
if(NOT out MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN\\]\n")
  message(FATAL_ERROR "RUNPATH is not $ORIGIN alone:\n${out}")
endif()

set(expected /t/egyptian_cat)
# The programs find the library in the prefix by their own RUNPATH, as a host
# installed beside a non-system prefix does; the library finds the rest.
run("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
  pkg-config --cflags --libs quelvin_ml)
separate_arguments(pc_flags UNIX_COMMAND "${out}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
run("build through pkg-config" ${C_COMPILER} ${c_flags}
  ${CONSUMER_DIR}/consumer.c ${pc_flags} -Wl,-rpath,${libdir}
  -o ${WORK_DIR}/consumer_pkgconfig)
run("consumer built through pkg-config"
  ${WORK_DIR}/consumer_pkgconfig ${IMAGE} ${expected})

run("configure through find_package" ${CMAKE_COMMAND} -S ${CONSUMER_DIR}
  -B ${WORK_DIR}/cmake -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}")
run("build through find_package" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
run("consumer built through find_package"
  ${WORK_DIR}/cmake/consumer ${IMAGE} ${expected})
message(STATUS "${out}")
