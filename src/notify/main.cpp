#include "notify/notify.hpp"

int main() { return irc_notify::run(); }
