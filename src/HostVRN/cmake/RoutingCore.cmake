# Models and services speak in the shared routing value types.
target_link_libraries(HostVRNCore PUBLIC RoutingCore)
