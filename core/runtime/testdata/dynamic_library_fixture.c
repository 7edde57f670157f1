/* A tiny library for the signed-library tests; FIXTURE_ANSWER tells the two builds apart. */
__attribute__((visibility("default"))) int vorna_fixture_answer(void) {
    return FIXTURE_ANSWER;
}
