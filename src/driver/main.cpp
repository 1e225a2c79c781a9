#include "driver/driver.h"

int main(int argc, char** argv) { return ucodepush_main(argc, argv); }
