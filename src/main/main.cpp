/*
 * Hands the command line to run_app and exits with its result.
 */
#include "main/app.h"

int main(int argc, char** argv) { return vantorell::run_app(argc, argv); }
