/*
 * Hands the process arguments to app_main and returns its status.
 */
#include "main/app_main.h"

int main(int argc, char** argv) { return orvel::app_main(argc, argv); }
