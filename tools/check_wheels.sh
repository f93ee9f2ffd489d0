#!/usr/bin/env bash
echo "check_wheels: not set up yet"
