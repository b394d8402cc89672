import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

// `npm run dev` sends /api to a running `morvel serve` (MORVEL_URL, default its usual address).
const server = process.env.MORVEL_URL ?? 'http://127.0.0.1:8686';

export default defineConfig({
  plugins: [sveltekit()],
  server: { proxy: { '/api': { target: server, changeOrigin: false } } },
  build: { target: 'es2022' },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node'
  }
});
