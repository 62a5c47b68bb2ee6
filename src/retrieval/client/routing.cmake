# sq_routing: the redirect step, the environment proxies with their exclusion
# list, CONNECT tunnels and the proxy-aware connector. Included by the client
# layer's CMakeLists.txt; waits until the layers it builds on define their
# targets, so that the tree stays configurable while they are written.
foreach(_sq_routing_dep sq_url sq_tls sq_net sq_base)
  if(NOT TARGET ${_sq_routing_dep})
    message(STATUS "sq_routing: skipped, ${_sq_routing_dep} is not defined yet")
    return()
  endif()
endforeach()

add_library(sq_routing
  ${CMAKE_CURRENT_LIST_DIR}/redirect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/env_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_exclusions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routed_connector.cpp)
# FetchError, TimedOut and BadScheme come from sq_fetch_error (defined before this file).
target_link_libraries(sq_routing PUBLIC sq_fetch_error sq_url sq_tls sq_net sq_base sq_asio OpenSSL::Crypto)
if(TARGET sq_http1)
  target_link_libraries(sq_routing PUBLIC sq_http1)
endif()

sq_test(routing_redirect_test ${CMAKE_CURRENT_LIST_DIR}/redirect_test.cpp LIBS sq_routing)
sq_test(routing_env_proxy_test ${CMAKE_CURRENT_LIST_DIR}/env_proxy_test.cpp LIBS sq_routing)
sq_test(routing_proxy_exclusions_test ${CMAKE_CURRENT_LIST_DIR}/proxy_exclusions_test.cpp
  LIBS sq_routing)
sq_test(routing_tunnel_test ${CMAKE_CURRENT_LIST_DIR}/tunnel_test.cpp LIBS sq_routing)
if(TARGET sq_tls_test_support)
  sq_test(routing_routed_connector_test ${CMAKE_CURRENT_LIST_DIR}/routed_connector_test.cpp
    LIBS sq_routing sq_tls_test_support)
endif()
