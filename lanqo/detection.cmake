# The detection strategies, the classifier, its training and evaluation tools and its corpus,
# on top of lanqo's tables, heuristics and tokenizer. Included from the root scope, right after
# the lanqo folder.
set(LANQO_DIR ${PROJECT_SOURCE_DIR}/lanqo)

# The classifier's tables, committed as text and compiled in.
quorle_embed(quorle_lanqo_classifier_data
  HEADER lanqo/data/classifier/embedded.h NAMESPACE quorle::lanqo::data
  FILES kClassifierTables=${LANQO_DIR}/data/classifier/tables.txt)

quorle_library(quorle_lanqo_detect
  SOURCES ${LANQO_DIR}/lanqo.cc ${LANQO_DIR}/classifier.cc
  DEPS quorle_lanqo quorle_lanqo_classifier_data quorle_lanqo_tokenizer quorle_lanqo_regex
       quorle_errors quorle_format)

quorle_test(lanqo_detect_test
  SOURCES ${LANQO_DIR}/lanqo_test.cc ${LANQO_DIR}/classifier_test.cc
  DEPS quorle_lanqo_detect)

quorle_benchmark(lanqo_detect_benchmark SOURCES ${LANQO_DIR}/lanqo_detect_benchmark.cc
  DEPS quorle_lanqo_train quorle_build_paths benchmark::benchmark)

# Training: lanqo_train turns a labelled corpus into the classifier's tables.
quorle_library(quorle_lanqo_train
  SOURCES ${LANQO_DIR}/train/training.cc ${LANQO_DIR}/train/refused_words.cc
  DEPS quorle_lanqo_detect PkgConfig::RE2 OpenSSL::Crypto)
add_executable(lanqo_train ${LANQO_DIR}/train/train.cc)
target_compile_options(lanqo_train PRIVATE ${QUORLE_WARNINGS})
target_link_libraries(lanqo_train PRIVATE quorle_lanqo_train)
quorle_test(lanqo_train_test
  SOURCES ${LANQO_DIR}/train/training_test.cc ${LANQO_DIR}/corpus/manifest_test.cc
  DEPS quorle_lanqo_train)

# Evaluation: lanqo_eval reports detection and K-fold classifier accuracy on a corpus.
add_executable(lanqo_eval ${LANQO_DIR}/eval/eval.cc)
target_compile_options(lanqo_eval PRIVATE ${QUORLE_WARNINGS})
target_link_libraries(lanqo_eval PRIVATE quorle_lanqo_train)
add_test(NAME lanqo_eval_test
  COMMAND ${LANQO_DIR}/eval/eval_test.sh $<TARGET_FILE:lanqo_eval>)
set_tests_properties(lanqo_eval_test PROPERTIES TIMEOUT 60)

# Corpus assembling: lanqo_corpus_select copies the files the manifest's rows select straight
# out of the downloaded packages (lanqo/corpus/assemble.sh fetches them).
quorle_library(quorle_lanqo_corpus
  SOURCES ${LANQO_DIR}/corpus/members.cc
  DEPS quorle_errors PkgConfig::LIBARCHIVE PkgConfig::RE2)
add_executable(lanqo_corpus_select ${LANQO_DIR}/corpus/select.cc)
target_compile_options(lanqo_corpus_select PRIVATE ${QUORLE_WARNINGS})
target_link_libraries(lanqo_corpus_select PRIVATE quorle_lanqo_corpus)
quorle_test(lanqo_corpus_test
  SOURCES ${LANQO_DIR}/corpus/members_test.cc
  DEPS quorle_lanqo_corpus)
