# Warnings on for every target of the project; the presets used by CI turn
# them into errors through CMAKE_COMPILE_WARNING_AS_ERROR.
function(slotpatch_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive-)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wsign-conversion)
  endif()
endfunction()
