// The OpenID Connect provider the sign-in tests run against ships no types of its own.
declare module 'oidc-provider';
