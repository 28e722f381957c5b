# Installs the build into a fresh prefix, then configures, builds and runs
# the consumer projects against that copy alone: a C++ one, and a C one with
# no C++ compiler enabled.
#   -DBUILD_DIR= -DWORK_DIR= -DCONSUMER_DIR= -DCONSUMER_C_DIR= -DGENERATOR=
#   -DCXX= -DCC= -DNM= -DSANITIZE= (the build's ZB_SANITIZE, so that a
#   sanitizer build's archive links with the same runtime)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(step)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
    endif()
endfunction()

step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed bin/zolbin_bench include/zolbin/zb_alloc.h lib/libzb_allocator.a)
    if(NOT EXISTS ${prefix}/${installed})
        message(FATAL_ERROR "not installed: ${installed}")
    endif()
endforeach()

# The archive defines zb_alloc and zb_free and, apart from them, only names
# inside namespace zb (mangled _ZN2zb...); weak symbols are inline code from
# headers that any program may define as well, and a sanitizer build adds
# its own markers (__odr_asan...).
if(NM)
    execute_process(COMMAND ${NM} -g --defined-only ${prefix}/lib/libzb_allocator.a
        OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "nm failed on the installed archive")
    endif()
    string(REGEX MATCHALL "[^\n]* [TDBR] [^\n]*" strong "${symbols}")
    foreach(line IN LISTS strong)
        string(REGEX REPLACE ".* [TDBR] " "" name "${line}")
        if(NOT name MATCHES "^(_?zb_alloc|_?zb_free|_?_ZN2zb.*|__odr_asan.*|__asan.*)$")
            message(FATAL_ERROR "the installed archive exports an unprefixed symbol: ${name}")
        endif()
    endforeach()
    # Nor does it need the C++ runtime: no exceptions, type information,
    # guarded statics, operator new or library code.
    execute_process(COMMAND ${NM} -u ${prefix}/lib/libzb_allocator.a
        OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
    string(REGEX MATCHALL "[^\n]*(__cxa_|__gxx_|_Unwind_|_ZTI|_ZTV|_Znw|_Zna|_Zdl|_Zda|_ZNSt|_ZSt)[^\n]*"
        runtime "${undefined}")
    if(runtime)
        message(FATAL_ERROR "the installed archive needs the C++ runtime:\n${runtime}")
    endif()
endif()

set(flags "")
if(SANITIZE)
    set(flags "-fsanitize=${SANITIZE}")
endif()
set(common -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_EXE_LINKER_FLAGS=${flags}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
step(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build ${common}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${flags}")
step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
step(${WORK_DIR}/build/consumer_cxx)
step(${CMAKE_COMMAND} -S ${CONSUMER_C_DIR} -B ${WORK_DIR}/build_c ${common}
    -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${flags}")
step(${CMAKE_COMMAND} --build ${WORK_DIR}/build_c)
step(${WORK_DIR}/build_c/consumer_c)
