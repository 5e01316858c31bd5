# Checks QUILLFERN_TRACKING_HOST, the tracking service's host fixed at build
# time: a host name or IPv4 address, optionally followed by ":port".

set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
if(NOT QUILLFERN_TRACKING_HOST MATCHES "^${_label}(\\.${_label})*(:([0-9]+))?$")
  message(FATAL_ERROR
    "QUILLFERN_TRACKING_HOST='${QUILLFERN_TRACKING_HOST}' cannot make a valid HTTPS URL: "
    "give a host name such as tracking.example.com, optionally with :PORT (no scheme, no path).")
endif()
if(CMAKE_MATCH_3)
  if(CMAKE_MATCH_3 LESS 1 OR CMAKE_MATCH_3 GREATER 65535)
    message(FATAL_ERROR "QUILLFERN_TRACKING_HOST='${QUILLFERN_TRACKING_HOST}': port must be 1-65535.")
  endif()
endif()
if(QUILLFERN_TRACKING_HOST STREQUAL QUILLFERN_DEFAULT_TRACKING_HOST)
  message(WARNING
    "QUILLFERN_TRACKING_HOST is the default '${QUILLFERN_DEFAULT_TRACKING_HOST}', a reserved name "
    "that resolves nowhere: download reports will not reach any service. "
    "Configure with -DQUILLFERN_TRACKING_HOST=your.tracking.host to send them.")
endif()
unset(_label)
