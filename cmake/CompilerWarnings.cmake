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

# The paths the compiler writes into the objects (debug information,
# __FILE__) begin with "." instead of the source or the build directory, so
# that the same source gives the same binary wherever it is built, its ELF
# build ID (a hash of the linked file) included. The build directory comes
# last and so wins for a build inside the source.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                      "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()
