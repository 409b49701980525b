/*
 * Constructs an Updater, turning a null url or root into empty strings.
 */
#include "app/Updater.h"

Updater::Updater(const char* url, const char* root, UpdaterDisplayInterface& display)
    : server_url(url ? url : ""), store_root(root ? root : ""), display(display) {}
