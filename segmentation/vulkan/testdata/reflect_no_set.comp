#version 450
layout(local_size_x = 1) in;
shared float scratch[1];

void main() { scratch[0] = 1.0; }
