// Translation of the configuration's etcd settings for the etcd client, and the configuration loader's
// remote source on top of it.
#pragma once

#include "config/config.h"
#include "config/loader.h"
#include "etcd/etcd_options.h"

namespace ds::app {

etcd::EtcdOptions ToEtcdOptions(const config::EtcdSettings& s);
// Reads every key under a prefix over a connection of its own, closed afterwards.
config::RemoteFetch EtcdRemoteFetch();

}  // namespace ds::app
