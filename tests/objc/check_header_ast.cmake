# Checks the declaration of DownloadTracker in HEADER, compiled as plain
# Objective-C, from clang's syntax-tree dump: a subclass of NSObject whose
# class property sharedManager has the type DownloadTracker * and exactly the
# attributes class, nonatomic and readonly, and which declares
# logDownloadWithCompletionHandler: with a block parameter.
# Arguments: COMPILER, FLAGS (list), INCLUDES (list), HEADER.
set(include_args "")
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_args "-I${dir}")
endforeach()
execute_process(
  COMMAND ${COMPILER} -x objective-c -fsyntax-only -fno-color-diagnostics ${FLAGS} ${include_args}
          -Xclang -ast-dump ${HEADER}
  OUTPUT_VARIABLE dump ERROR_VARIABLE diagnostics RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the header does not compile as Objective-C:\n${diagnostics}")
endif()

# The interface's own subtree: from its ObjCInterfaceDecl to the next
# declaration at the top level.
string(REGEX MATCH "ObjCInterfaceDecl [^\n]* DownloadTracker\n(  [^\n]*\n)*" interface "${dump}")
if(interface STREQUAL "")
  message(FATAL_ERROR "no @interface DownloadTracker in the dump")
endif()

set(failures "")
if(NOT interface MATCHES "\n  [|`]-super ObjCInterface [^\n]* 'NSObject'\n")
  string(APPEND failures "DownloadTracker is not declared as a subclass of NSObject\n")
endif()

if(interface MATCHES "ObjCPropertyDecl [^\n]* sharedManager '([^']*)'([^\n]*)\n")
  set(type "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" attributes)
  separate_arguments(attributes UNIX_COMMAND "${attributes}")
  list(SORT attributes)
  if(NOT type STREQUAL "DownloadTracker *")
    string(APPEND failures "sharedManager has the type '${type}'\n")
  endif()
  if(NOT attributes STREQUAL "class;nonatomic;readonly")
    string(APPEND failures "sharedManager has the attributes '${attributes}'\n")
  endif()
else()
  string(APPEND failures "no property sharedManager\n")
endif()

if(NOT interface MATCHES "ObjCMethodDecl [^\n]* - logDownloadWithCompletionHandler: 'void'\n[^\n]*ParmVarDecl [^\n]* completionHandler 'void \\(\\^\\)\\(id, NSError \\*\\)'")
  string(APPEND failures "no method - (void)logDownloadWithCompletionHandler:(void (^)(id, NSError *))\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}The declaration as dumped:\n${interface}")
endif()
message(STATUS "DownloadTracker: NSObject subclass; sharedManager 'DownloadTracker *' ${attributes}")
