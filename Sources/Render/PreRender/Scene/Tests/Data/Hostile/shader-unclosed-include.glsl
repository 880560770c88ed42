#version 330
#include "unclosed.glsl
void main() {}
