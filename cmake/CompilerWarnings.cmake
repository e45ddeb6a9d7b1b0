# Warnings on for every target of the project; the presets used by CI turn
# them into errors through CMAKE_COMPILE_WARNING_AS_ERROR.
function(slotpatch_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive-)
    # MSVC calls the C functions the tool uses (fopen, strerror, _open)
    # unsafe and asks for its own _s variants instead.
    target_compile_definitions(${target} PRIVATE _CRT_SECURE_NO_WARNINGS)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wsign-conversion)
  endif()
endfunction()
