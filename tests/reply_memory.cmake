# The process that makes one call under a memory limit for the reply-memory table
# (reply_memory_test.cpp): a program of its own, so that its address space holds nothing of
# the test program's.
add_executable(korvane_reply_memory_child ${CMAKE_CURRENT_SOURCE_DIR}/reply_memory/reply_memory_child.cpp)
target_link_libraries(korvane_reply_memory_child PRIVATE korvane_internal)
target_compile_options(korvane_reply_memory_child PRIVATE ${KORVANE_WARNINGS})
add_dependencies(korvane_tests korvane_reply_memory_child)
target_compile_definitions(korvane_tests PRIVATE
  KORVANE_REPLY_MEMORY_CHILD="$<TARGET_FILE:korvane_reply_memory_child>")
