#!/usr/bin/env bash
echo "valgrind: not set up yet"
