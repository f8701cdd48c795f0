"""A throwaway S3 server for the tests: OpenStack Swift with its s3api and tempauth
middleware, four single-process servers on free loopback ports, everything (settings,
rings, objects) under one data directory.

    /usr/bin/python3 swift_server.py setup DATA_DIR   writes the settings and the rings
    /usr/bin/python3 swift_server.py run DATA_DIR NAME runs NAME (proxy, account,
                                                        container or object) in the foreground

Swift reads swift.conf and its rings from a fixed directory unless told otherwise;
set_swift_dir() points it at DATA_DIR before anything is loaded. tempauth wants a cache
in the request environment, which a few lines below provide in-process instead of a
memcached.
"""

import os
import socket
import sys
import time

SERVERS = ("account", "container", "object", "proxy")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LocalCache:
    """What tempauth and s3api ask of swift.cache, kept in a dict of this process."""

    def __init__(self):
        self._items = {}

    def _live(self, key):
        item = self._items.get(key)
        if item is None:
            return None
        value, expires = item
        if expires and expires < time.time():
            del self._items[key]
            return None
        return item

    def get(self, key, *args, **kwargs):
        item = self._live(key)
        return None if item is None else item[0]

    def set(self, key, value, serialize=True, time=0, *args, **kwargs):
        self._items[key] = (value, _expiry(time))
        return True

    def incr(self, key, delta=1, time=0, *args, **kwargs):
        item = self._live(key)
        value = int(item[0] if item else 0) + delta
        self._items[key] = (value, _expiry(time))
        return value

    def decr(self, key, delta=1, time=0, *args, **kwargs):
        return self.incr(key, -delta, time)

    def delete(self, key, *args, **kwargs):
        self._items.pop(key, None)

    def get_multi(self, keys, server_key=None, *args, **kwargs):
        return [self.get(k) for k in keys]

    def set_multi(self, mapping, server_key=None, serialize=True, time=0, *args, **kwargs):
        for k, v in mapping.items():
            self.set(k, v, time=time)


def _expiry(ttl):
    if not ttl:
        return 0
    # memcache reads a large number as an absolute time.
    return ttl if ttl > 30 * 24 * 3600 else time.time() + ttl


def cache_filter_factory(global_conf, **local_conf):
    cache = LocalCache()

    def make(app):
        def middleware(env, start_response):
            env["swift.cache"] = cache
            return app(env, start_response)

        return middleware

    return make


def setup(data):
    from swift.common.ring import RingBuilder

    data = os.path.abspath(data)
    devices = os.path.join(data, "srv")
    os.makedirs(os.path.join(devices, "d0"), exist_ok=True)
    ports = {name: free_port() for name in SERVERS}
    with open(os.path.join(data, "swift.conf"), "w") as f:
        f.write(
            "[swift-hash]\nswift_hash_path_suffix = quarvel-tests\n"
            "swift_hash_path_prefix = quarvel-tests\n\n"
            "[storage-policy:0]\nname = Policy-0\ndefault = yes\n"
        )
    common = (
        "[DEFAULT]\nbind_ip = 127.0.0.1\nbind_port = {port}\nworkers = 0\n"
        "swift_dir = {data}\ndevices = {devices}\nmount_check = false\n"
        "log_level = WARNING\nlog_name = quarvel-swift-{name}\n\n"
    )
    for name in ("account", "container", "object"):
        with open(os.path.join(data, name + "-server.conf"), "w") as f:
            f.write(common.format(port=ports[name], data=data, devices=devices, name=name))
            f.write(
                "[pipeline:main]\npipeline = {0}-server\n\n"
                "[app:{0}-server]\nuse = egg:swift#{0}\n".format(name)
            )
            if name == "object":
                f.write("\n[object-updater]\n[object-auditor]\n")
            else:
                f.write("\n[{0}-updater]\n[{0}-auditor]\n[{0}-replicator]\n".format(name))
    with open(os.path.join(data, "proxy-server.conf"), "w") as f:
        f.write(common.format(port=ports["proxy"], data=data, devices=devices, name="proxy"))
        f.write(
            "[pipeline:main]\n"
            "pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats "
            "s3api tempauth copy slo dlo proxy-logging proxy-server\n\n"
            "[app:proxy-server]\nuse = egg:swift#proxy\naccount_autocreate = true\n"
            "allow_account_management = true\n\n"
            "[filter:cache]\npaste.filter_factory = swift_server:cache_filter_factory\n\n"
            "[filter:s3api]\nuse = egg:swift#s3api\nlocation = us-east-1\n\n"
            "[filter:tempauth]\nuse = egg:swift#tempauth\nuser_test_tester = testing .admin\n\n"
            "[filter:catch_errors]\nuse = egg:swift#catch_errors\n\n"
            "[filter:gatekeeper]\nuse = egg:swift#gatekeeper\n\n"
            "[filter:healthcheck]\nuse = egg:swift#healthcheck\n\n"
            "[filter:proxy-logging]\nuse = egg:swift#proxy_logging\n\n"
            "[filter:listing_formats]\nuse = egg:swift#listing_formats\n\n"
            "[filter:copy]\nuse = egg:swift#copy\n\n"
            "[filter:slo]\nuse = egg:swift#slo\n\n"
            "[filter:dlo]\nuse = egg:swift#dlo\n"
        )
    for name in ("account", "container", "object"):
        builder = RingBuilder(4, 1, 0)
        builder.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1",
                         "port": ports[name], "device": "d0", "weight": 100})
        builder.rebalance()
        builder.get_ring().save(os.path.join(data, name + ".ring.gz"))
    with open(os.path.join(data, "proxy.port"), "w") as f:
        f.write("%d\n" % ports["proxy"])
    with open(os.path.join(data, "ports"), "w") as f:
        f.write(" ".join(str(ports[name]) for name in SERVERS) + "\n")


def run(data, name):
    from swift.common import utils
    from swift.common.wsgi import run_wsgi

    data = os.path.abspath(data)
    utils.set_swift_dir(data)
    conf = os.path.join(data, name + "-server.conf")
    return run_wsgi(conf, name + "-server", verbose=False)


def main(argv):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    if len(argv) == 3 and argv[1] == "setup":
        setup(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "run" and argv[3] in SERVERS:
        return run(argv[2], argv[3]) or 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
