# Proxy variable values and exclusion lists as the environment gives them.
if(TARGET sq_routing)
  sq_fuzzer(proxy_value_fuzzer ${CMAKE_CURRENT_LIST_DIR}/proxy_value_fuzzer.cpp LIBS sq_routing)
endif()
