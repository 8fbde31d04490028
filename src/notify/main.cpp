/*
 * Hands the command-line arguments to the notifier and returns its exit status.
 */
#include "notify/notify.hpp"

int main(int argc, char** argv) { return irc_notify::run(argc, argv); }
