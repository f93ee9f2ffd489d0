#!/usr/bin/env bash
echo "sanitize: not set up yet"
