# For the CMake scripts that run a host program as a user would; include it
# with PROGRAM set.
#   run(<arg>...): runs ${PROGRAM}; sets out, err and rc.
#   expect(<what> <condition>...): the condition as if() takes it; when false,
#     reports <what> with the exit code, stdout and the end of stderr.

function(run)
  execute_process(COMMAND ${PROGRAM} ${ARGN}
    OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr RESULT_VARIABLE code)
  set(out "${stdout}" PARENT_SCOPE)
  set(err "${stderr}" PARENT_SCOPE)
  set(rc "${code}" PARENT_SCOPE)
endfunction()

macro(expect what)
  if(NOT (${ARGN}))
    set(err_end "${err}")
    string(LENGTH "${err}" err_length)
    if(err_length GREATER 20000)
      math(EXPR err_start "${err_length} - 20000")
      string(SUBSTRING "${err}" ${err_start} -1 err_end)
    endif()
    message(SEND_ERROR "${what}\n  exit code: ${rc}\n  stdout:\n${out}\n  stderr (end):\n${err_end}")
  endif()
endmacro()
