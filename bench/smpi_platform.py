#!/usr/bin/env python3
"""SimGrid cluster platforms for pibench-mpi under smpirun.

A cluster of HOSTS hosts, each with its speed, each joined by a link of its
own (bandwidth and latency, one up and one down) to a backbone (bandwidth
and latency), written as SimGrid's platform XML with a hostfile that lists
the hosts, one rank each, in order:

  python3 bench/smpi_platform.py HOSTS PLATFORM.xml HOSTFILE [options]

The defaults are a 10 GbE-like cluster: hosts of 1 Gflop/s, 1.25 GB/s and
10 us links, a 100 Gb/s backbone of 1 us. A speed list ("1Gf,2Gf") is
taken in turn, host by host. smpirun's -platform and -hostfile read the two
files.
"""

import argparse
import sys
from pathlib import Path
from xml.sax.saxutils import quoteattr

DEFAULTS = {"speed": "1Gf", "bandwidth": "1.25GBps", "latency": "10us",
            "backbone_bandwidth": "12.5GBps", "backbone_latency": "1us"}


def host_names(hosts, prefix="node-"):
    return [f"{prefix}{k}" for k in range(hosts)]


def platform_xml(hosts, speeds=(DEFAULTS["speed"],), bandwidth=DEFAULTS["bandwidth"],
                 latency=DEFAULTS["latency"], backbone_bandwidth=DEFAULTS["backbone_bandwidth"],
                 backbone_latency=DEFAULTS["backbone_latency"], prefix="node-"):
    """The platform's text: one zone routed as a cluster (a star around its
    backbone), whose hosts reach each other through their own link, the
    backbone, and the other's link."""
    if hosts < 1:
        raise ValueError("a platform needs at least one host")
    names = host_names(hosts, prefix)
    lines = ['<?xml version="1.0"?>',
             '<!DOCTYPE platform SYSTEM "https://simgrid.org/simgrid.dtd">',
             '<platform version="4.1">',
             '  <zone id="cluster" routing="Cluster">']
    for k, name in enumerate(names):
        lines.append(f"    <host id={quoteattr(name)} speed={quoteattr(speeds[k % len(speeds)])}/>")
    for name in names:
        lines.append(f"    <link id={quoteattr(name + '-link')} bandwidth={quoteattr(bandwidth)} "
                     f"latency={quoteattr(latency)} sharing_policy=\"SPLITDUPLEX\"/>")
    for name in names:
        lines.append(f"    <host_link id={quoteattr(name)} up={quoteattr(name + '-link_UP')} "
                     f"down={quoteattr(name + '-link_DOWN')}/>")
    lines.append(f'    <backbone id="backbone" bandwidth={quoteattr(backbone_bandwidth)} '
                 f"latency={quoteattr(backbone_latency)}/>")
    lines += ["  </zone>", "</platform>", ""]
    return "\n".join(lines)


def write_platform(hosts, platform, hostfile, **settings):
    """Writes the platform and its hostfile; returns the host names."""
    Path(platform).write_text(platform_xml(hosts, **settings))
    names = host_names(hosts, settings.get("prefix", "node-"))
    Path(hostfile).write_text("".join(name + "\n" for name in names))
    return names


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("hosts", type=int)
    parser.add_argument("platform")
    parser.add_argument("hostfile")
    parser.add_argument("--speed", default=DEFAULTS["speed"],
                        help="each host's speed in SimGrid's units (1Gf); a comma list is "
                             "taken host by host in turn")
    parser.add_argument("--bandwidth", default=DEFAULTS["bandwidth"],
                        help="each host's link (1.25GBps)")
    parser.add_argument("--latency", default=DEFAULTS["latency"], help="each host's link (10us)")
    parser.add_argument("--backbone-bandwidth", default=DEFAULTS["backbone_bandwidth"])
    parser.add_argument("--backbone-latency", default=DEFAULTS["backbone_latency"])
    parser.add_argument("--prefix", default="node-", help="host names: PREFIX0, PREFIX1, ...")
    args = parser.parse_args(argv)
    if args.hosts < 1:
        parser.error("HOSTS must be 1 or more")
    write_platform(args.hosts, args.platform, args.hostfile, speeds=args.speed.split(","),
                   bandwidth=args.bandwidth, latency=args.latency,
                   backbone_bandwidth=args.backbone_bandwidth,
                   backbone_latency=args.backbone_latency, prefix=args.prefix)
    return 0


if __name__ == "__main__":
    sys.exit(main())
