# The documentation's marks: each command block that is not run as printed says why, a block
# that .ci/run runs as a step of its own stands in .ci/run, and the front page's upload code is
# the examples' own (scripts/doc-blocks.sh --check; .ci/run runs the blocks themselves).
add_test(NAME docs.blocks COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/doc-blocks.sh --check)
# The extractor itself, on pages made by the test: order, the first failure, background jobs,
# and each kind of bad mark.
add_test(NAME docs.blocks.extractor
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/docs/doc_blocks_test.sh ${PROJECT_SOURCE_DIR})
